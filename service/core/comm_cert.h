// The POS listener's certificate and key: named in the INI, found in the search folders, or
// made self-signed on the first start and kept in the per-user folder for the next.
//
// Search folders, in this order: the per-user Vantrel folder ($XDG_CONFIG_HOME/Vantrel), the
// system-wide one (/etc/Vantrel), the program's folder. File names "server.cert" and
// "server.key"; the two may come from different folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// v_check_ssl_file: the normalised path of a readable file, or none with "SSL FILE: Failed to
// get absolute path for '%s'", "SSL FILE: '%s' does not exist" or "SSL FILE: '%s' cannot be
// read". The second form joins a folder and a file name. An empty path, folder or name is
// "Internal misuse".
std::optional<std::string> v_check_ssl_file(std::string_view path, std::string& error);
std::optional<std::string> v_check_ssl_file(std::string_view dir, std::string_view file, std::string& error);

// v_find_ssl_file: the file in the first of `dirs` where it exists, is readable and is a
// regular file (normalised); none when no folder has it.
std::optional<std::string> v_find_ssl_file(std::string_view file, const std::vector<std::string>& dirs);

// The search folders of this process, in order (a folder that cannot be worked out is left out).
std::vector<std::string> comm_cert_search_dirs();

// The host's fully qualified name (the canonical name of the host name; the host name when it
// has none).
std::string comm_host_fqdn();

struct comm_cert_settings_t {
  std::string ssl_cert;  // vantrel/ssl_cert; empty: not set
  std::string ssl_key;   // vantrel/ssl_key; empty: not set
  std::vector<std::string> search_dirs;
  // Where a generated pair is written; none when the per-user folder is unknown.
  std::optional<std::string> generate_dir;
  std::string fqdn;  // of the generated certificate
};

// The settings from the INI and this process.
comm_cert_settings_t comm_cert_settings();

struct comm_cert_files_t {
  std::string cert;
  std::string key;
};

// The certificate and key files to use, in this order: both INI keys set (each must pass
// v_check_ssl_file, else "ssl_cert specified in INI does not exist: %s", "ssl_key specified in
// INI does not exist: %s" with the check's text, which names the file; one alone: "Both ssl_cert and ssl_key must be specified in INI"); both found
// in the search folders (one alone: "Both ssl cert and ssl key must exist in '%s'" with its
// folder); else a new pair (comm_cert_generate). False with the text in `error`.
bool comm_cert_resolve(const comm_cert_settings_t& settings, comm_cert_files_t& out, std::string& error);

// Makes an RSA 2048 key and a self-signed certificate valid ten years (common name `fqdn`,
// organisation "Vantrel", alternative names fqdn, localhost, localhost.localdomain, 127.0.0.1
// and ::1) and writes them as "server.cert" and "server.key" (mode 0600) into `dir`, made with
// its parents (mode 0700) when missing. Errors: "SSL INIT: Fail to generate cert and key",
// "SSL INIT: Failed to get absolute path for '%s'.", "SSL INIT: Failed to create directory
// '%s'", "SSL INIT: Failed to write server.cert at '%s'", "SSL INIT: Failed to write
// server.key at '%s'" (the certificate just written is removed again).
bool comm_cert_generate(const std::optional<std::string>& dir, const std::string& fqdn, comm_cert_files_t& out,
                        std::string& error);
