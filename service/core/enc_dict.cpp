#include "service/core/enc_dict.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <utility>

#include "base/random.h"
#include "base/text.h"

namespace {

constexpr std::size_t aes_block = 16;

// Every value and every dictionary uses the same all-zero IV: it is a constant of the program,
// not a secret. The per-dictionary key is what keeps the values apart.
constexpr std::array<unsigned char, aes_block> zero_iv{};

struct cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

enum class direction : int { decrypt = 0, encrypt = 1 };

// The cipher is looked up in the provider once per process: EVP_aes_128_cbc() in a context
// init fetches it again on every call. Kept for the life of the process.
const EVP_CIPHER* aes_128_cbc() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return fetched ? fetched : EVP_aes_128_cbc();
  }();
  return cipher;
}

// One cipher context per thread, re-keyed for each value: a context made and freed per value
// costs more than the encryption itself. It remembers whose key schedule it holds, so that
// the dictionary can have it cleared when it dies (forget) and a run under the same key and
// direction only restarts the IV. Keys are told apart by a serial number that is never reused,
// not by the dictionary's address, which a later dictionary may get.
struct thread_cipher {
  cipher_ctx ctx;
  std::uint64_t owner = 0;  // serial of the key that is scheduled; 0: none
  direction dir = direction::decrypt;

  // A context set up for key `key_owner` in `d` with the zero IV, or nullptr.
  EVP_CIPHER_CTX* ready(std::uint64_t key_owner, const unsigned char* key, direction d) {
    if (!ctx) {
      ctx.reset(EVP_CIPHER_CTX_new());
      if (!ctx) return nullptr;
      owner = 0;
    }
    const bool rekey = owner != key_owner || dir != d;
    // The first init names the cipher; later ones keep it (and its provider context).
    const EVP_CIPHER* cipher = EVP_CIPHER_CTX_get0_cipher(ctx.get()) ? nullptr : aes_128_cbc();
    owner = 0;  // until the init below has succeeded
    if (EVP_CipherInit_ex2(ctx.get(), cipher, rekey ? key : nullptr, zero_iv.data(), static_cast<int>(d),
                           nullptr) != 1) {
      ctx.reset();  // a context in an unknown state is not used again
      return nullptr;
    }
    owner = key_owner;
    dir = d;
    return ctx.get();
  }

  // The key `key_owner` is going: its key schedule must not outlive it. Resetting the
  // context frees (and clears) the provider's copy; the next run sets the cipher up again.
  void forget(std::uint64_t key_owner) {
    if (key_owner == 0 || owner != key_owner || !ctx) return;
    EVP_CIPHER_CTX_reset(ctx.get());
    owner = 0;
  }
};

thread_cipher& this_thread_cipher() {
  static thread_local thread_cipher cipher;
  return cipher;
}

// AES-128-CBC with PKCS#7 padding over `in`, into `out` (resized to exactly the bytes produced),
// under `key`, whose serial is `owner`. On failure `out` is wiped and false returned.
bool run_cipher(std::uint64_t owner, const unsigned char* key, direction dir, std::string_view in, std::string& out) {
  // EVP counts in int; room for the padding block must fit too.
  if (in.size() > static_cast<std::size_t>(INT_MAX) - 2 * aes_block) return false;

  EVP_CIPHER_CTX* ctx = this_thread_cipher().ready(owner, key, dir);
  if (!ctx) return false;

  // Update may write up to one block more than it reads, final one block.
  out.assign(in.size() + 2 * aes_block, '\0');
  auto* buffer = reinterpret_cast<unsigned char*>(out.data());
  int updated = 0;
  int finished = 0;
  const bool ok =
      EVP_CipherUpdate(ctx, buffer, &updated, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, buffer + updated, &finished) == 1;
  if (!ok) {
    base::secure_wipe(out);
    return false;
  }
  out.resize(static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished));
  return true;
}

}  // namespace

// ---- v_secret_t --------------------------------------------------------------------------------

void v_secret_t::wipe_delete::operator()(std::string* text) const {
  base::secure_wipe(*text);
  delete text;
}

v_secret_t::v_secret_t() : text_(new std::string) {}

// ---- v_enc_dict_enum_t -------------------------------------------------------------------------

std::optional<v_enc_dict_enum_t::entry_t> v_enc_dict_enum_t::next(const v_enc_dict_t& dict,
                                                                   bool with_value) {
  if (cursor_ >= keys_.size()) return std::nullopt;
  const std::string& key = keys_[cursor_++];
  entry_t entry{key, std::nullopt};
  if (with_value) entry.value = dict.get(key);
  return entry;
}

// ---- v_enc_dict_t ------------------------------------------------------------------------------

// Most records never store a secret (a ping, a version): the key is drawn on the first insert.
v_enc_dict_t::v_enc_dict_t() = default;

bool v_enc_dict_t::key_ready() {
  if (key_state_ == key_state_t::none) {
    key_state_ = base::random_bytes(cipher_key_) ? key_state_t::ready : key_state_t::failed;
    static std::atomic<std::uint64_t> serials{0};
    if (key_state_ == key_state_t::ready) key_serial_ = ++serials;
  }
  return key_state_ == key_state_t::ready;
}

v_enc_dict_t::~v_enc_dict_t() {
  this_thread_cipher().forget(key_serial_);
  OPENSSL_cleanse(cipher_key_.data(), cipher_key_.size());
}

bool v_enc_dict_t::insert(std::string_view key, std::string_view value) {
  if (key.empty()) return false;
  // Whatever happens below, the earlier value must not stay behind as if it were current.
  if (value.empty() || !key_ready()) {
    table_.remove(key);
    return false;
  }
  std::string ciphertext;
  if (!run_cipher(key_serial_, cipher_key_.data(), direction::encrypt, value, ciphertext)) {
    table_.remove(key);
    return false;
  }
  table_.set(key, ciphertext);
  return true;
}

std::optional<v_secret_t> v_enc_dict_t::get(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  const std::string* ciphertext = table_.get(key);
  if (!ciphertext) return std::nullopt;
  v_secret_t plain;
  // A failed decryption (padding that does not check) answers nothing rather than garbage.
  if (!run_cipher(key_serial_, cipher_key_.data(), direction::decrypt, *ciphertext, *plain.text_)) {
    return std::nullopt;
  }
  return plain;
}

bool v_enc_dict_t::contains(std::string_view key) const {
  return !key.empty() && table_.contains(key);
}

void v_enc_dict_t::remove(std::string_view key) {
  if (!key.empty()) table_.remove(key);
}

v_enc_dict_enum_t v_enc_dict_t::enumerate() const {
  v_enc_dict_enum_t handle;
  handle.keys_.reserve(table_.size());
  for (const auto& entry : table_) handle.keys_.push_back(entry.key);
  return handle;
}

base::Dict v_enc_dict_t::to_unenc() const {
  base::Dict plain(true);
  for (const auto& entry : table_) {
    if (auto value = get(entry.key)) plain.set(entry.key, value->view());
  }
  return plain;
}

std::optional<std::string_view> v_enc_dict_t::ciphertext(std::string_view key) const {
  const std::string* stored = key.empty() ? nullptr : table_.get(key);
  if (!stored) return std::nullopt;
  return std::string_view(*stored);
}

void v_enc_dict_merge_dict(std::unique_ptr<v_enc_dict_t>& dst, base::Dict plain) {
  if (!dst) dst = std::make_unique<v_enc_dict_t>();
  for (const auto& entry : plain) dst->insert(entry.key, entry.value);
}
