// The program's log: one time-stamped line per event.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

// "YYYY/MM/DD HH:MM:SS message" and a newline, the stamp being when.
std::string logLine(const std::tm& when, std::string_view message);

// Writes message as a log line stamped with the local time now, in one write to fd, so that
// lines of processes sharing the stream do not interleave. A lost line cannot be reported
// anywhere else and is not.
void writeLog(int fd, std::string_view message);
