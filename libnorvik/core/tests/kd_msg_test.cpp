/*
 * Checks the terminal message catalogue through KD_msg_to_string, which takes a language and an id
 * and returns std::nullopt for an id outside the table, and checks the static table
 * KD_lang_table_static behind it. The tests pin every English text, a sample of French and Spanish
 * ones, the fallback for an unknown language and the shape of each row. The last two tests check
 * helpers that map transaction types and card-interface masks to the same texts.
 */
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/core/kd_msg_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string_view>

namespace {

using norvik::KD_lang_table_static;

// Pins the English text of every id from 1 to 90, one case per id.
TEST(Messages, EnglishTextsAsPublished) {
  struct Case {
    std::uint32_t id;
    std::string_view en;
  } cases[] = {
      {1, "UNKNOWN"}, {2, "TRANSACTION CANCELED"}, {3, "CANCELED"}, {4, "CANCEL"}, {5, "CARD NOT SUPPORTED"},
      {6, "SWIPE OR USE OTHER CARD"}, {7, "FALLBACK NOT SUPPORTED"}, {8, "TRANSACTION NOT COMPLETED"},
      {9, "TRANSACTION NOT APPROVED"}, {10, "APPROVED"}, {11, "THANK YOU"}, {12, "YES"}, {13, "NO"},
      {14, "TIP PERCENT"}, {15, "TIP AMOUNT"}, {16, "CASHBACK AMOUNT"}, {17, "CASHBACK MAX EXCEEDED"},
      {18, "OTHER"}, {19, "PURCHASE"}, {20, "RETURN"}, {21, "REFUND"}, {22, "CREDIT"}, {23, "DEBIT"},
      {24, "GIFT"}, {25, "EBTFS"}, {26, "EBT FOOD"}, {27, "EBTCB"}, {28, "EBT CASH"}, {29, "BALANCE INQUIRY"},
      {30, "VERIFICATION"}, {31, "ACTIVATION"}, {32, "RELOAD"}, {33, "CASHOUT"}, {34, "ADMINISTRATIVE"},
      {35, "NON FINANCIAL"}, {36, "PLEASE REMOVE CARD"}, {37, "SELECT PAYMENT TYPE"}, {38, "PAYMENT TYPE"},
      {39, "BAD READ"}, {40, "CHIP READ FAILED"}, {41, "TAP FAILED"}, {42, "PLEASE WAIT"}, {43, "CHEQUING"},
      {44, "SAVINGS"}, {45, "SELECT ACCOUNT"}, {46, "RETRY"}, {47, "FOOD AMOUNT"}, {48, "PIN ERROR"},
      {49, "ACCOUNT ERROR"}, {50, "ERROR"}, {51, "NOT ACCEPTED"}, {52, "PLEASE RETRY"}, {53, "DECLINED BY CARD"},
      {54, "NOT LOADED"}, {55, "DECLINED"}, {56, "LOADING..."}, {57, "CONFIGURING"}, {58, "REBOOTING"},
      {59, "DATA SENT TO POS"}, {60, "AMOUNT"}, {61, "AMOUNT OK?"}, {62, "SELECT LANGUAGE"},
      {63, "SELECT APPLICATION"}, {64, "SELECT APP."}, {65, "APPLICATION OK?"}, {66, "PIN"},
      {67, "ENTER PIN AND OK"}, {68, "PIN ERROR - RETRY"}, {69, "LAST PIN TRY"}, {70, "ZIP CODE"},
      {71, "ENTER ZIP CODE"}, {72, "PHONE NUMBER"}, {73, "ENTER PHONE NUMBER"}, {74, "ENTER INVOICE NUMBER"},
      {75, "PLEASE SIGN"}, {76, "OR"}, {77, "AND"}, {78, "INSERT"}, {79, "SWIPE"}, {80, "TAP"},
      {81, "INSERT SWIPE OR TAP"}, {82, "INSERT OR TAP CARD"}, {83, "INSERT OR SWIPE CARD"},
      {84, "SWIPE OR TAP CARD"}, {85, "INSERT CARD"}, {86, "SWIPE CARD"}, {87, "TAP CARD"}, {88, "UP"},
      {89, "DOWN"}, {90, "SELECT"},
  };
  // This checks the case list itself. It must have 90 entries, the same count that
  // EveryRowFitsATerminal asserts for the table, so no id goes untested.
  ASSERT_EQ(std::size(cases), 90u);
  for (const auto& c : cases) EXPECT_EQ(KD_msg_to_string(KD_LANG_EN, KD_msg_t{c.id}), c.en) << c.id;
}

// French and Spanish are checked on a sample of ids only. Each case checks all three columns of
// one id.
TEST(Messages, PublishedTranslations) {
  struct Case {
    std::uint32_t id;
    std::string_view en, fr, es;
  } cases[] = {
      {1, "UNKNOWN", "INCONNU", "DESCONOCIDO"},
      {2, "TRANSACTION CANCELED", "OPERATION ANNULEE", "TRANSACCION CANCELADA"},
      {10, "APPROVED", "APPROUVEE", "APROBADO"},
      {12, "YES", "OUI", "SI"},
      {13, "NO", "NON", "NO"},
      {19, "PURCHASE", "ACHAT", "COMPRA"},
      {36, "PLEASE REMOVE CARD", "RETIRER LA CARTE SVP", "RETIRE LA TARGETA PF"},
      {42, "PLEASE WAIT", "UN MOMENT SVP", "POR FAVOR ESPERE"},
      {54, "NOT LOADED", "PAS CHARG\xC3\x89", "NO INICIALIZADO"},
      {81, "INSERT SWIPE OR TAP", "INSEREZ GLISSER TAPEZ", "INSERTE ACERQUE DESLICE"},
      {82, "INSERT OR TAP CARD", "INSEREZ OU TAPEZ", "INSERTE O ACERQUE"},
      {83, "INSERT OR SWIPE CARD", "INSEREZ OU GLISSER", "INSERTE O DESLICE"},
      {84, "SWIPE OR TAP CARD", "GLISSER OU TAPEZ", "DESLICE O ACERQUE"},
      {85, "INSERT CARD", "INSEREZ LA CARTE", "INSERTE LA TARJETA"},
      {86, "SWIPE CARD", "GLISSER LA CARTE", "DESLICE LA TARJETA"},
      {87, "TAP CARD", "TAPEZ LA CARTE", "ACERQUE LA TARJETA"},
  };
  for (const auto& c : cases) {
    const KD_msg_t id{c.id};
    EXPECT_EQ(KD_msg_to_string(KD_LANG_EN, id), c.en) << c.id;
    EXPECT_EQ(KD_msg_to_string(KD_LANG_FR, id), c.fr) << c.id;
    EXPECT_EQ(KD_msg_to_string(KD_LANG_ES, id), c.es) << c.id;
  }
}

// A language value other than EN, FR or ES falls back to English. An id outside 1..90 yields no
// text at all: 0, 91 and the largest 32-bit value are each tried under a different language.
TEST(Messages, LanguageAndIdEdges) {
  EXPECT_EQ(KD_msg_to_string(KD_lang_t{7}, KD_MSG_APPROVED), "APPROVED");  // any other language: English
  EXPECT_EQ(KD_msg_to_string(KD_LANG_EN, KD_msg_t{91}), std::nullopt);
  EXPECT_EQ(KD_msg_to_string(KD_LANG_FR, KD_msg_t{0}), std::nullopt);
  EXPECT_EQ(KD_msg_to_string(KD_LANG_ES, KD_msg_t{0xFFFFFFFF}), std::nullopt);
}

// Every row: one id each, three texts, upper case, one terminal line (the longest English text),
// ASCII but for the one published French text with an accent.
TEST(Messages, EveryRowFitsATerminal) {
  // 25 = 11 + 1 + 3 + 1 + 9 characters. The French and Spanish texts must fit the same line.
  constexpr std::size_t kLine = 25;  // "TRANSACTION NOT COMPLETED"
  std::set<std::uint32_t> ids;
  ASSERT_EQ(std::size(KD_lang_table_static), 90u);
  for (const auto& row : KD_lang_table_static) {
    // std::set::insert returns false for an id already seen, which flags a duplicate row.
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    for (std::string_view text : {row.en, row.fr, row.es}) {
      EXPECT_FALSE(text.empty()) << row.id;
      EXPECT_LE(text.size(), kLine) << text;
      for (char c : text) {
        // Only a-z counts as lower case here, so the accented bytes of the exempt row pass this
        // check.
        EXPECT_FALSE(c >= 'a' && c <= 'z') << text;
        if (row.id != KD_MSG_NOT_LOADED) {
          // A byte with the high bit set fails either way: through c > 0 if char is signed, or
          // through c < 0x7F if it is unsigned. NUL and DEL fail too.
          EXPECT_TRUE(c > 0 && c < 0x7F) << text;
        }
      }
    }
  }
  // With 90 distinct ids, a smallest id of 1 and a largest of 90 leave no room for a gap, so the
  // ids are exactly 1..90.
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 90u);
}

// Types 1 to 9 each name their transaction. Types 0 and 10 both fall back to the UNKNOWN message
// in the requested language.
TEST(Messages, TransactionTypes) {
  struct Case {
    std::uint32_t type;
    KD_lang_t lang;
    std::string_view text;
  } cases[] = {
      {1, KD_LANG_EN, "PURCHASE"},        {2, KD_LANG_EN, "REFUND"},       {3, KD_LANG_EN, "VERIFICATION"},
      {4, KD_LANG_EN, "BALANCE INQUIRY"}, {5, KD_LANG_EN, "ACTIVATION"},   {6, KD_LANG_EN, "RELOAD"},
      {7, KD_LANG_EN, "CASHOUT"},         {8, KD_LANG_EN, "ADMINISTRATIVE"}, {9, KD_LANG_EN, "NON FINANCIAL"},
      {1, KD_LANG_ES, "COMPRA"},          {0, KD_LANG_FR, "INCONNU"},      {10, KD_LANG_EN, "UNKNOWN"},
      {0, KD_LANG_ES, "DESCONOCIDO"},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_trantype_to_str(c.lang, KD_trantype_t{c.type}), c.text) << c.type;
}

// The mask is a bit set: 1 is swipe, 2 is insert and 4 is tap. So 3 means insert or swipe and 7
// means all three, and each mask maps to one prompt.
TEST(Messages, CardPromptOfInterfaces) {
  struct Case {
    std::uint32_t mask;
    std::string_view en;
  } cases[] = {{1, "SWIPE CARD"}, {2, "INSERT CARD"},       {3, "INSERT OR SWIPE CARD"}, {4, "TAP CARD"},
               {5, "SWIPE OR TAP CARD"}, {6, "INSERT OR TAP CARD"}, {7, "INSERT SWIPE OR TAP"}};
  for (const auto& c : cases) EXPECT_EQ(KD_interface_to_display_string(KD_LANG_EN, c.mask), c.en) << c.mask;
  EXPECT_EQ(KD_interface_to_display_string(KD_LANG_FR, 6), "INSEREZ OU TAPEZ");
  EXPECT_EQ(KD_interface_to_display_string(KD_LANG_ES, 2), "INSERTE LA TARJETA");
  // A mask with no interface bit (0), or with a bit above 4 (8, and 15 = 7 plus 8), gives no
  // prompt.
  for (std::uint32_t mask : {0u, 8u, 15u}) EXPECT_EQ(KD_interface_to_display_string(KD_LANG_EN, mask), std::nullopt);
}

}  // namespace
