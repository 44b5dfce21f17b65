// Machine identity: a stable text naming this computer and service instance, used as the
// desktop dialog's key in the device registry (the dialog is one shared input device per
// service instance). It is the MD5, as 32 upper-case hexadecimal digits, of
// "<MAC>-<POS port>": the MAC address of the first non-loopback Ethernet interface in name
// order as "%02X:%02X:%02X:%02X:%02X:%02X", or the host name when there is none.
//
// The network-interface folder is a parameter so that tests can point it at a fake sysfs tree.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

// Where Linux lists the network interfaces, one folder per interface.
inline constexpr std::string_view v_sysfs_net_root = "/sys/class/net";

// MD5 (RFC 1321), through OpenSSL.
class v_md5_t {
public:
  using digest_t = std::array<std::uint8_t, 16>;

  v_md5_t();  // v_md5_create
  ~v_md5_t();
  v_md5_t(const v_md5_t&) = delete;
  v_md5_t& operator=(const v_md5_t&) = delete;

  // v_md5_update
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // v_md5_final: the digest, once; the context is spent afterwards. None when MD5 is
  // unavailable (an OpenSSL set up without it) or the context was already finished.
  std::optional<digest_t> final();

private:
  struct ctx_free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, ctx_free> ctx_;
};

// The first non-loopback Ethernet interface's MAC address, as "%02X:%02X:%02X:%02X:%02X:%02X".
// Interfaces are taken in name order; one counts when its "type" file reads 1 (Ethernet, which
// wireless interfaces are too) and its "address" file holds a non-zero six-byte address.
std::optional<std::string> v_first_ethernet_mac(
    const std::filesystem::path& net_root = std::filesystem::path(v_sysfs_net_root));

// v_platform_id: the MD5 (32 upper-case hex digits) of the MAC text, or of the host name when
// there is no Ethernet interface, followed by "-" and suffix when suffix is not empty. None
// when the machine has neither.
std::optional<std::string> v_platform_id(
    std::string_view suffix,
    const std::filesystem::path& net_root = std::filesystem::path(v_sysfs_net_root));

// The desktop dialog's identity for the service's POS port (v_get_gui_id). The device registry
// keeps one: the identity is computed on the first get() and kept while this object lives.
class v_gui_id_t {
public:
  explicit v_gui_id_t(unsigned pos_port,
                      std::filesystem::path net_root = std::filesystem::path(v_sysfs_net_root));

  // The identity; none when the machine has neither MAC nor host name (tried again next time).
  std::optional<std::string_view> get();

private:
  unsigned pos_port_;
  std::filesystem::path net_root_;
  std::optional<std::string> cached_;
};
