# shellcheck shell=bash
# Fixtures of the deployment tests. Source after common.sh.

ftp_user=tester
ftp_password=upload-test-password

# make_upload_fixtures DIR: what an FTP upload test needs, in DIR:
#   cert.pem, pure-ftpd.pem    a certificate for 127.0.0.1, and pure-ftpd's key-and-certificate file
#   clean.mov, payload.bin     a clean upload, and one the test's signature matches
#   signatures/test.hdb        a ClamAV database holding only that signature
#   curl.conf                  the test user's login, kept off curl's command line
make_upload_fixtures() {
  local dir=$1
  mkdir -p "$dir/signatures"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" \
    2>/dev/null || fail "cannot make the test certificate"
  cat "$dir/key.pem" "$dir/cert.pem" >"$dir/pure-ftpd.pem"
  printf 'holiday footage\n' >"$dir/clean.mov"
  printf 'this upload carries the test signature\n' >"$dir/payload.bin"
  printf '%s:%s:Import.Test.Signature\n' "$(md5sum <"$dir/payload.bin" | cut -d' ' -f1)" \
    "$(stat -c %s "$dir/payload.bin")" >"$dir/signatures/test.hdb"
  printf 'user = "%s:%s"\n' "$ftp_user" "$ftp_password" >"$dir/curl.conf"
}

# The import role's user list with the test user alone, as JSON.
ftp_users_json() {
  printf '[{"name": "%s", "password_hash": "%s"}]' "$ftp_user" "$(openssl passwd -6 "$ftp_password")"
}

# log_with_stamps_marked LOG: the log's lines with each leading date and time replaced by
# "$stamp", so they can be compared whole.
log_with_stamps_marked() {
  sed -E 's|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} |$stamp |' "$1"
}
