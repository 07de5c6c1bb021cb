// A certificate authority made at test time, and a server certificate it
// signed for 127.0.0.1 and localhost, written as PEM files into a folder.
// Clients trust the CA through its file; nothing switches checks off.
#pragma once

#include <string>

namespace cloudsrv {

struct TestCAFiles {
    std::string ca_file;    // the CA certificate (a CA bundle of one)
    std::string cert_file;  // the server certificate
    std::string key_file;   // its private key (mode 0600)
};

// Makes fresh keys and certificates (valid from an hour ago for two days)
// under `dir`. On failure returns false and says why in *err.
bool MakeTestCA(const std::string &dir, TestCAFiles *out, std::string *err);

}  // namespace cloudsrv
