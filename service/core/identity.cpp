#include "service/core/identity.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/codec.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view arphrd_ether = "1";  // the "type" of an Ethernet (or Wi-Fi) interface
constexpr std::size_t mac_size = 6;

// The first line of a small sysfs file without its line end; none when it cannot be read.
std::optional<std::string> read_first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  return line;
}

// "aa:bb:cc:dd:ee:ff" in either case -> "AA:BB:CC:DD:EE:FF"; none for anything else and for the
// all-zero address, which names no machine.
std::optional<std::string> normalise_mac(std::string_view text) {
  if (text.size() != mac_size * 3 - 1) return std::nullopt;
  std::string hex;
  for (std::size_t i = 0; i < mac_size; ++i) {
    if (i > 0 && text[i * 3 - 1] != ':') return std::nullopt;
    hex.append(text.substr(i * 3, 2));
  }
  const auto bytes = base::hex_decode(hex);
  if (!bytes || std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  std::string mac;
  for (std::size_t i = 0; i < mac_size; ++i) {
    if (i > 0) mac += ':';
    mac += base::hex_encode(std::span(bytes->data() + i, 1));
  }
  return mac;
}

// The machine's host name; none when it cannot be read or is empty. Taken as it is: looking up
// its canonical name would block on DNS and tie the identity to the resolver's state.
std::optional<std::string> host_name() {
  std::array<char, 1026> buffer{};
  // One byte short of the buffer, so the name stays terminated even when truncated.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') {
    return std::nullopt;
  }
  return std::string(buffer.data());
}

}  // namespace

// ---- v_md5_t -----------------------------------------------------------------------------------

void v_md5_t::ctx_free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

v_md5_t::v_md5_t() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) ctx_.reset();
}

v_md5_t::~v_md5_t() = default;

void v_md5_t::update(std::span<const std::uint8_t> bytes) {
  if (ctx_ && !bytes.empty() && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    ctx_.reset();  // a digest of part of the input would be a wrong answer, not a weaker one
  }
}

void v_md5_t::update(std::string_view text) { update(base::as_bytes(text)); }

std::optional<v_md5_t::digest_t> v_md5_t::final() {
  if (!ctx_) return std::nullopt;
  digest_t digest{};
  unsigned int length = 0;
  const bool ok = EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) == 1 && length == digest.size();
  ctx_.reset();
  if (!ok) return std::nullopt;
  return digest;
}

// ---- identity ----------------------------------------------------------------------------------

std::optional<std::string> v_first_ethernet_mac(const fs::path& net_root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(net_root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());

  // Loopback reads type 772 and address zero, so both checks leave it out.
  for (const auto& name : names) {
    const fs::path dir = net_root / name;
    if (read_first_line(dir / "type") != arphrd_ether) continue;
    const auto address = read_first_line(dir / "address");
    if (!address) continue;
    if (auto mac = normalise_mac(*address)) return mac;
  }
  return std::nullopt;
}

std::optional<std::string> v_platform_id(std::string_view suffix, const fs::path& net_root) {
  auto text = v_first_ethernet_mac(net_root);
  if (!text) text = host_name();
  if (!text) return std::nullopt;
  if (!suffix.empty()) {
    *text += '-';
    text->append(suffix);
  }

  v_md5_t md5;
  md5.update(*text);
  const auto digest = md5.final();
  if (!digest) return std::nullopt;
  return base::hex_encode(*digest);
}

v_gui_id_t::v_gui_id_t(unsigned pos_port, fs::path net_root)
    : pos_port_(pos_port), net_root_(std::move(net_root)) {}

std::optional<std::string_view> v_gui_id_t::get() {
  if (!cached_) cached_ = v_platform_id(std::to_string(pos_port_), net_root_);
  if (!cached_) return std::nullopt;
  return std::string_view(*cached_);
}
