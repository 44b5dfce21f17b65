// Encrypted dictionary: passwords and card data (track data, account numbers, PIN blocks, key
// serial numbers, EMV data) kept in memory only as ciphertext.
//
// Each dictionary draws its own random 16-byte AES key when it is created; the key never leaves
// the object and is wiped when the object dies, so two dictionaries never share a key. (The
// thread's one cipher context holds the schedule of the last key it ran; a dying dictionary
// has its own cleared there.) Values
// are AES-128-CBC encrypted with PKCS#7 padding under a fixed all-zero IV: a value of n bytes
// takes (n / 16 + 1) * 16 bytes, and the same value under two keys of one dictionary gives the
// same ciphertext. Keys are compared without regard to case and enumerate in insertion order.
//
// Readers decrypt one value at a time into a v_secret_t, which wipes the text when it is freed.
// Service event-loop thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dict.h"

class v_enc_dict_t;

// A decrypted value. The text lives on the heap and is wiped when the holder is destroyed;
// moving a holder moves only the pointer, so no copy of the characters is left behind (a short
// std::string would move by copying them).
class v_secret_t {
public:
  v_secret_t(v_secret_t&&) noexcept = default;
  v_secret_t& operator=(v_secret_t&&) noexcept = default;

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  const char* c_str() const { return text_ ? text_->c_str() : ""; }
  std::size_t size() const { return text_ ? text_->size() : 0; }
  bool empty() const { return size() == 0; }

private:
  friend class v_enc_dict_t;
  struct wipe_delete {
    void operator()(std::string* text) const;
  };

  v_secret_t();
  std::unique_ptr<std::string, wipe_delete> text_;
};

// A snapshot of a dictionary's keys with a cursor (v_enc_dict_enumerate).
class v_enc_dict_enum_t {
public:
  struct entry_t {
    std::string_view key;              // owned by the enumeration
    std::optional<v_secret_t> value;   // none when not asked for, or when removed since the snapshot
  };

  // Number of keys in the snapshot.
  std::size_t size() const { return keys_.size(); }

  // v_enc_dict_enumerate_next: the next key of the snapshot and, when with_value, its value
  // decrypted from `dict`; none past the last key.
  std::optional<entry_t> next(const v_enc_dict_t& dict, bool with_value = true);

private:
  friend class v_enc_dict_t;
  std::vector<std::string> keys_;
  std::size_t cursor_ = 0;
};

class v_enc_dict_t {
public:
  // v_enc_dict_create: an empty dictionary; its fresh random key is drawn when the first value
  // is stored.
  v_enc_dict_t();
  // v_enc_dict_destroy: the ciphertexts go with the table; the key is wiped.
  ~v_enc_dict_t();
  v_enc_dict_t(const v_enc_dict_t&) = delete;
  v_enc_dict_t& operator=(const v_enc_dict_t&) = delete;

  // v_enc_dict_insert: encrypts value and stores it under key, replacing an earlier value (the
  // key keeps its place). True when the value is now stored. An empty key changes nothing. An
  // empty value is never stored: it removes the key, so no earlier secret outlives the
  // caller's intent to clear it. A value that cannot be encrypted also removes the key.
  bool insert(std::string_view key, std::string_view value);

  // v_enc_dict_get / v_enc_dict_get_direct: the decrypted value; none for an empty or absent key.
  std::optional<v_secret_t> get(std::string_view key) const;
  // v_enc_dict_get without an out parameter: presence only, nothing is decrypted.
  bool contains(std::string_view key) const;

  // v_enc_dict_remove; an empty or absent key is ignored.
  void remove(std::string_view key);

  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }

  // v_enc_dict_enumerate: a snapshot of the keys, in insertion order.
  v_enc_dict_enum_t enumerate() const;

  // v_enc_dict_to_unenc: a plain (caseless) dictionary with every value decrypted; the caller
  // owns the clear text from here on (base::Dict wipes what it frees).
  base::Dict to_unenc() const;

  // The stored ciphertext of key, for checks of the storage rules; useless without the key.
  std::optional<std::string_view> ciphertext(std::string_view key) const;

private:
  static constexpr std::size_t key_size = 16;

  enum class key_state_t : unsigned char { none, ready, failed };
  // Draws the key on first use; false when no random key could be drawn: nothing is then stored.
  bool key_ready();

  std::array<unsigned char, key_size> cipher_key_{};
  key_state_t key_state_ = key_state_t::none;
  // Tells this key apart from every other in the per-thread cipher context; 0 until drawn.
  std::uint64_t key_serial_ = 0;
  base::Dict table_{true};  // key -> ciphertext bytes
};

// v_enc_dict_merge_dict: creates *dst when it is null, then encrypts every key/value of plain
// into it (plain wins on a shared key; an empty plain value removes the key). plain is consumed:
// its clear text is wiped when it goes out of scope here.
void v_enc_dict_merge_dict(std::unique_ptr<v_enc_dict_t>& dst, base::Dict plain);
