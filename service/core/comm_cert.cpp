/*
 * Chooses the certificate and key files for the service's TLS. Paths named in the INI are checked
 * and used as given. Otherwise both files are searched for in the user's, the system's and the
 * program's directories. When neither is found, a self-signed pair for this host's name is
 * generated and written to the user's directory. comm_cert_settings gathers these inputs and
 * comm_cert_resolve applies them in that order; each failure puts a message in `error` and returns
 * false or an empty optional.
 */
#include "service/core/comm_cert.h"

#include <netdb.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "base/certificate.h"
#include "base/paths.h"
#include "service/core/settings.h"
#include "service/core/startup.h"

namespace {

constexpr std::string_view text_misuse = "Internal misuse";

// Wraps `what` in single quotes between the two texts: ("SSL FILE: ", "a.pem", " does not exist")
// gives SSL FILE: 'a.pem' does not exist.
std::string quoted_error(std::string_view before, std::string_view what, std::string_view after) {
  std::string s(before);
  s += '\'';
  s += what;
  s += '\'';
  s += after;
  return s;
}

std::string setting(int key) {
  const std::string* value = v_settings_get_value_key(key);
  // A missing setting reads as empty, which comm_cert_resolve treats as not given.
  return value ? *value : std::string();
}

}  // namespace

// Returns the normalized full path only when it exists and is readable; each error text quotes the
// path as the caller gave it, not the normalized one.
std::optional<std::string> v_check_ssl_file(std::string_view path, std::string& error) {
  if (path.empty()) {
    error = text_misuse;
    return std::nullopt;
  }
  std::optional<std::string> full = base::normalize_path(path);
  if (!full) {
    error = quoted_error("SSL FILE: Failed to get absolute path for ", path, "");
    return std::nullopt;
  }
  if (!base::path_exists(*full)) {
    error = quoted_error("SSL FILE: ", path, " does not exist");
    return std::nullopt;
  }
  if (!base::is_readable(*full)) {
    error = quoted_error("SSL FILE: ", path, " cannot be read");
    return std::nullopt;
  }
  return full;
}

std::optional<std::string> v_check_ssl_file(std::string_view dir, std::string_view file, std::string& error) {
  if (dir.empty() || file.empty()) {
    error = text_misuse;
    return std::nullopt;
  }
  // An empty directory or file name is reported as misuse here instead of being joined.
  return v_check_ssl_file(base::join_path(dir, file), error);
}

std::optional<std::string> v_find_ssl_file(std::string_view file, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    // Each directory's error text is dropped: a file absent from one directory just moves the
    // search on to the next.
    std::string ignored;
    std::optional<std::string> path = v_check_ssl_file(dir, file, ignored);
    // A readable path that is not a regular file, such as a directory of that name, is skipped;
    // the first directory in order wins.
    if (path && base::is_regular_file(*path)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> comm_cert_search_dirs() {
  // Search order is the user's directory when one is known, then the system one, then the
  // program's directory when known.
  std::vector<std::string> dirs;
  if (std::optional<std::string> user = base::vantrel_dir()) dirs.push_back(*user);
  dirs.push_back(base::system_vantrel_dir());
  if (!v_abs_argv0_dir().empty()) dirs.push_back(v_abs_argv0_dir());
  return dirs;
}

std::string comm_host_fqdn() {
  std::array<char, 256> host{};
  // One byte is held back from the zero-filled array, so the name stays NUL-terminated even if
  // gethostname truncates it; a failure or an empty name falls back to localhost.
  if (::gethostname(host.data(), host.size() - 1) != 0 || host[0] == '\0') return "localhost";
  std::string name(host.data());
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  // The canonical-name lookup is best effort: if it fails or gives no name, the short host name is
  // kept.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found) {
    if (found->ai_canonname && found->ai_canonname[0] != '\0') name = found->ai_canonname;
    ::freeaddrinfo(found);
  }
  return name;
}

comm_cert_settings_t comm_cert_settings() {
  comm_cert_settings_t s;
  s.ssl_cert = setting(V_KEY_VANTREL_SSL_CERT);
  s.ssl_key = setting(V_KEY_VANTREL_SSL_KEY);
  s.search_dirs = comm_cert_search_dirs();
  s.generate_dir = base::vantrel_dir();
  // Only a certificate that is generated needs the name, and the look-up may be slow.
  return s;
}

bool comm_cert_resolve(const comm_cert_settings_t& s, comm_cert_files_t& out, std::string& error) {
  // With both INI paths set they are used as given, with no search and no generation; a bad one is
  // an error, not a fallback.
  if (!s.ssl_cert.empty() && !s.ssl_key.empty()) {
    std::string why;
    std::optional<std::string> cert = v_check_ssl_file(s.ssl_cert, why);
    // The check's own text names the file and what is wrong with it.
    if (!cert) {
      error = "ssl_cert specified in INI does not exist: " + why;
      return false;
    }
    std::optional<std::string> key = v_check_ssl_file(s.ssl_key, why);
    if (!key) {
      error = "ssl_key specified in INI does not exist: " + why;
      return false;
    }
    out = {*cert, *key};
    return true;
  }
  // Exactly one of the two paths set is refused rather than mixed with a search.
  if (!s.ssl_cert.empty() || !s.ssl_key.empty()) {
    error = "Both ssl_cert and ssl_key must be specified in INI";
    return false;
  }

  // Each file is searched on its own, so the certificate and the key may come from different
  // directories.
  std::optional<std::string> cert = v_find_ssl_file(base::kServerCertName, s.search_dirs);
  std::optional<std::string> key = v_find_ssl_file(base::kServerKeyName, s.search_dirs);
  if (cert && key) {
    out = {*cert, *key};
    return true;
  }
  if (cert || key) {
    // Only one of the pair was found: the message names the directory of the one that was.
    error = quoted_error("Both ssl cert and ssl key must exist in ", base::dir_name(cert ? *cert : *key), "");
    return false;
  }
  // Nothing configured and nothing found: a pair is generated, for the settings' fqdn when it is
  // filled in, otherwise for the looked-up host name.
  return comm_cert_generate(s.generate_dir, s.fqdn.empty() ? comm_host_fqdn() : s.fqdn, out, error);
}

bool comm_cert_generate(const std::optional<std::string>& dir, const std::string& fqdn, comm_cert_files_t& out,
                        std::string& error) {
  using Kind = base::SubjectAltName::Kind;
  base::CertificateRequest request;
  request.common_name = fqdn;
  request.organisation = "Vantrel";
  request.alt_names = {{Kind::dns, fqdn},
                       {Kind::dns, "localhost"},
                       {Kind::dns, "localhost.localdomain"},
                       {Kind::ip, "127.0.0.1"},
                       {Kind::ip, "::1"}};
  base::GeneratedCertificate pair;
  std::string why;
  if (!base::generate_self_signed(request, pair, why)) {
    error = "SSL INIT: Fail to generate cert and key";
    return false;
  }

  // With no directory, generation fails after the pair is made, and the message shows
  // $XDG_CONFIG_HOME/Vantrel in place of the path.
  const std::string shown = dir.value_or("$XDG_CONFIG_HOME/Vantrel");
  std::optional<std::string> target = dir ? base::normalize_path(*dir) : std::nullopt;
  if (!target) {
    error = quoted_error("SSL INIT: Failed to get absolute path for ", shown, ".");
    return false;
  }
  // An existing directory is used as it is; otherwise it is created with make_private_directories.
  if (!base::is_dir(*target) && !base::make_private_directories(*target, why)) {
    error = quoted_error("SSL INIT: Failed to create directory ", *target, "");
    return false;
  }
  const std::string cert = base::join_path(*target, base::kServerCertName);
  const std::string key = base::join_path(*target, base::kServerKeyName);
  if (!base::write_private_file(cert, pair.certificate_pem, why)) {
    error = quoted_error("SSL INIT: Failed to write server.cert at ", *target, "");
    return false;
  }
  if (!base::write_private_file(key, pair.key_pem, why)) {
    error = quoted_error("SSL INIT: Failed to write server.key at ", *target, "");
    // When the key cannot be written, the certificate just written is removed too, so a later
    // search does not find a lone certificate and report half a pair.
    std::remove(cert.c_str());
    return false;
  }
  out = {cert, key};
  return true;
}
