/*
 * Maps a form id and a model bit to file bytes compiled into the library. Macros declare the
 * embedded symbols and gather them into a constant table with one row per group of models.
 * KD_rba_get_form_data picks the first row whose model mask covers the requested bits, then takes
 * that row's column for the form. An empty entry in that column makes the lookup report that the
 * model does not take the file.
 */
#include "libnorvik/rba/rba_resources.h"

#include "libnorvik/rba/rba_models.h"

// The embedded files (cmake/Embed.cmake): the bytes and their number.
#define RBA_RESOURCE(symbol)                  \
  extern const unsigned char symbol[];        \
  extern const std::size_t symbol##_len

// A family's four forms; iUP250 and iUC285 lack some.
#define RBA_FORMS(family)                             \
  RBA_RESOURCE(rba_res_form_##family##_vncsel);       \
  RBA_RESOURCE(rba_res_form_##family##_vnasel);       \
  RBA_RESOURCE(rba_res_form_##family##_vnccod);       \
  RBA_RESOURCE(rba_res_form_##family##_vnad)

// Each line expands to four extern declarations, and the semicolon closes the last one.
RBA_FORMS(ipp320);
RBA_FORMS(ipp350);
RBA_FORMS(isc250);
RBA_FORMS(isc350);
RBA_FORMS(isc480);
RBA_FORMS(icm122);
RBA_FORMS(imp657);
// These families are declared one file at a time because their rows lack some of the four forms.
RBA_RESOURCE(rba_res_form_iup250_vncsel);
RBA_RESOURCE(rba_res_form_iup250_vnccod);
RBA_RESOURCE(rba_res_form_iup250_vnad);
RBA_RESOURCE(rba_res_form_iuc285_vnccod);
RBA_RESOURCE(rba_res_form_iuc285_vnad);
RBA_RESOURCE(rba_res_logo_128x64_png);
RBA_RESOURCE(rba_res_logo_128x64_bmp);
RBA_RESOURCE(rba_res_logo_320x240_png);
RBA_RESOURCE(rba_res_logo_640x480_png);
RBA_RESOURCE(rba_res_logo_800x480_png);

namespace {

// An embedded file by the addresses of its symbols, so that the table below is constant.
struct Res {
  // The fields hold the symbols' addresses rather than their contents, so each entry is an address
  // constant that a constexpr table can hold. The length is read only when bytes() is called.
  const unsigned char* data = nullptr;
  const std::size_t* len = nullptr;

  // A null data pointer marks a file the model doesn't take. bytes() must not be called on such an
  // entry, since its len is null as well.
  explicit operator bool() const { return data != nullptr; }
  std::span<const std::uint8_t> bytes() const { return {data, *len}; }
};

#define RES(symbol) Res{symbol, &symbol##_len}
#define FORMS(family)                                                               \
  RES(rba_res_form_##family##_vncsel), RES(rba_res_form_##family##_vnasel),        \
      RES(rba_res_form_##family##_vnccod), RES(rba_res_form_##family##_vnad)

// Both pointers are null, so this entry tests false.
constexpr Res kNone{};
// The one HWCNF.PAR file serves every row that takes it.
constexpr Res kHwcnf = RES(rba_res_hwcnf);

// Which files each model takes, one row per group of models sharing them.
struct FamilyRow {
  // One row can cover several models; the icm122 forms serve three model bits.
  std::uint32_t models;  // model bits
  Res card_select, amount_select, card_code, idle, logo, hwcnf;
};

// The columns follow FamilyRow: card select, amount select, card code, idle, logo, hwcnf. FORMS
// fills the first four. The IWL250 row reuses the ipp350 forms with its own hwcnf entry.
constexpr FamilyRow kFamilies[] = {
    {KD_RBA_MODEL_IPP320, FORMS(ipp320), RES(rba_res_logo_128x64_png), kNone},
    {KD_RBA_MODEL_IPP350, FORMS(ipp350), RES(rba_res_logo_320x240_png), kNone},
    {KD_RBA_MODEL_IWL250, FORMS(ipp350), RES(rba_res_logo_320x240_png), kHwcnf},
    {KD_RBA_MODEL_ISC250, FORMS(isc250), RES(rba_res_logo_800x480_png), kNone},
    {KD_RBA_MODEL_ISC350, FORMS(isc350), RES(rba_res_logo_640x480_png), kNone},
    {KD_RBA_MODEL_ISC480A | KD_RBA_MODEL_ISC480, FORMS(isc480), RES(rba_res_logo_800x480_png), kNone},
    {KD_RBA_MODEL_IMP350 | KD_RBA_MODEL_IMP352 | KD_RBA_MODEL_ICM122, FORMS(icm122), RES(rba_res_logo_128x64_png),
     kHwcnf},
    {KD_RBA_MODEL_IMP657, FORMS(imp657), RES(rba_res_logo_320x240_png), kHwcnf},
    {KD_RBA_MODEL_IUP250, RES(rba_res_form_iup250_vncsel), kNone, RES(rba_res_form_iup250_vnccod),
     RES(rba_res_form_iup250_vnad), RES(rba_res_logo_128x64_bmp), kNone},
    {KD_RBA_MODEL_IUC285, kNone, kNone, RES(rba_res_form_iuc285_vnccod), RES(rba_res_form_iuc285_vnad),
     RES(rba_res_logo_128x64_bmp), kNone},
};

#undef FORMS
#undef RES

}  // namespace

std::span<const std::uint8_t> KD_rba_res_vnmsdcless() { return {rba_res_vnmsdcless, rba_res_vnmsdcless_len}; }

std::optional<std::span<const std::uint8_t>> KD_rba_get_form_data(std::uint64_t form_id, std::uint32_t model) {
  // Model 0 would pass every row's mask test, because x & 0 == 0, so it is refused first.
  if (model == 0) return std::nullopt;
  for (const FamilyRow& row : kFamilies) {
    // Every bit of model must be in the row. ISC480A alone finds the isc480 row, while
    // ISC480A|IPP320 finds no row.
    if ((row.models & model) != model) continue;
    Res res;
    switch (form_id) {
      case KD_RBA_FORM_CARD_SELECT: res = row.card_select; break;
      case KD_RBA_FORM_AMOUNT_SELECT: res = row.amount_select; break;
      case KD_RBA_FORM_CARD_CODE: res = row.card_code; break;
      case KD_RBA_FORM_IDLE: res = row.idle; break;
      case KD_RBA_FORM_LOGO: res = row.logo; break;
      case KD_RBA_FORM_HWCNF: res = row.hwcnf; break;
      // An unknown form id leaves res empty, so the lookup returns nothing.
      default: break;
    }
    // The first matching row decides; when its entry is empty, later rows are not searched.
    if (!res) return std::nullopt;
    return res.bytes();
  }
  return std::nullopt;
}
