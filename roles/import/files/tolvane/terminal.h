// The width of the terminal on standard input.
#pragma once

// Columns of the terminal on standard input; 80 when it has none or reports 0.
int terminalWidth();
