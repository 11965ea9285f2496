/*
 * Turns a word into a space-separated phone string by asking flite's lexicon and translating its
 * answer phone by phone. pronounce() walks the list flite returns, strips stress digits, drops
 * pauses and looks the rest up in modelPhones(). One phone without a mapping discards the whole
 * word, since a partial pronunciation would match the wrong sound.
 */
#include "engines/pocketsphinx/pronouncer.h"

#include <flite/flite.h>

#include <cctype>
#include <string_view>

extern "C" cst_lexicon* cmu_lex_init(void);

namespace earshot::pocketsphinx {
namespace {

// Flite's US English phones, stress removed, onto the CMU phones of the acoustic model.
// Flite's reduced and syllabic variants map onto their plain forms.
std::optional<std::string_view> modelPhones(std::string_view phone) {
  struct Mapping {
    std::string_view flite, model;
  };
  static constexpr Mapping kPhones[] = {
      {"aa", "AA"},  {"ae", "AE"}, {"ah", "AH"},   {"ao", "AO"},   {"aw", "AW"},   {"ax", "AH"},
      {"axr", "ER"}, {"ay", "AY"}, {"b", "B"},     {"ch", "CH"},   {"d", "D"},     {"dh", "DH"},
      {"dx", "T"},   {"eh", "EH"}, {"el", "AH L"}, {"em", "AH M"}, {"en", "AH N"}, {"er", "ER"},
      {"ey", "EY"},  {"f", "F"},   {"g", "G"},     {"hh", "HH"},   {"hv", "HH"},   {"ih", "IH"},
      {"ix", "IH"},  {"iy", "IY"}, {"jh", "JH"},   {"k", "K"},     {"l", "L"},     {"m", "M"},
      {"n", "N"},    {"ng", "NG"}, {"nx", "N"},    {"ow", "OW"},   {"oy", "OY"},   {"p", "P"},
      {"r", "R"},    {"s", "S"},   {"sh", "SH"},   {"t", "T"},     {"th", "TH"},   {"uh", "UH"},
      {"uw", "UW"},  {"v", "V"},   {"w", "W"},     {"wh", "W"},    {"y", "Y"},     {"z", "Z"},
      {"zh", "ZH"},
  };
  for (const Mapping& mapping : kPhones) {
    if (mapping.flite == phone) return mapping.model;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pronounce(const std::string& word) {
  // Fetched on the first call and kept for the life of the process.
  static cst_lexicon* lexicon = cmu_lex_init();
  if (word.empty()) return std::nullopt;
  cst_val* phones = lex_lookup(lexicon, word.c_str(), nullptr, nullptr);
  std::string result;
  bool mapped = true;
  for (const cst_val* item = phones; item && mapped; item = val_cdr(item)) {
    std::string_view phone = val_string(val_car(item));
    // Stress is a trailing digit: "ey1" becomes "ey", which the table turns into "EY".
    while (!phone.empty() && std::isdigit(static_cast<unsigned char>(phone.back()))) {
      phone.remove_suffix(1);
    }
    if (phone == "pau") continue;
    std::optional<std::string_view> model = modelPhones(phone);
    if (!model) {
      mapped = false;
      break;
    }
    // The separator goes between mappings, since one may already hold two phones: "el" adds "AH
    // L".
    if (!result.empty()) result += ' ';
    result += *model;
  }
  // Reached after a failed mapping too, so both paths free the list; result holds copies, not
  // views into it.
  delete_val(phones);
  if (!mapped || result.empty()) return std::nullopt;
  return result;
}

}  // namespace earshot::pocketsphinx
