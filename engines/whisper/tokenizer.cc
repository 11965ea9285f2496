/*
 * Builds one table of token ids out of three model files and uses it in both directions. Loading
 * fills the pieces by id and the map from bytes back to id, and only then the single-byte ids and
 * the merges, because those two look their tokens up in that map. Encoding repairs the text, cuts
 * it into words and joins byte tokens inside each word by merge rank. Decoding joins the pieces'
 * bytes and repairs the result once. A failed step returns nothing, so no half-filled tokenizer
 * gets out.
 */
#include "engines/whisper/tokenizer.h"

#include <utf8proc.h>

#include <limits>

#include "base/text.h"
#include "engines/whisper/json_file.h"

namespace earshot::whisper {
namespace {

constexpr std::size_t kMaxFileBytes = 64 << 20;
// piece() returns a reference, so an id out of range needs a string that outlives the call.
const std::string kNoPiece;

// GPT-2's map of the 256 byte values onto printable code points: the printable Latin-1 bytes
// stand for themselves, the others for 256, 257… in their order.
std::array<char32_t, 256> byteCodePoints() {
  std::array<char32_t, 256> map{};
  char32_t next = 256;
  for (int b = 0; b < 256; ++b) {
    // The 68 bytes left over are 0 to 0x20, 0x7F to 0xA0 and 0xAD, so the map's code points end at
    // 323. The space, byte 32, is the 33rd of them and becomes 288.
    bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    map[b] = printable ? char32_t(b) : next++;
  }
  return map;
}

// The bytes a vocabulary entry written in the byte map stands for; nothing when a code point
// is not in the map.
std::optional<std::string> entryBytes(std::string_view entry) {
  // Inverted once, at the first call; -1 marks a code point that stands for no byte.
  static const std::array<int, 512> byteOf = [] {
    std::array<int, 512> inverse;
    inverse.fill(-1);
    auto map = byteCodePoints();
    for (int b = 0; b < 256; ++b) inverse[map[b]] = b;
    return inverse;
  }();
  std::string bytes;
  auto* at = reinterpret_cast<const utf8proc_uint8_t*>(entry.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(entry.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(at, left, &cp);
    // The range is tested before `byteOf` is indexed. A raw space is refused too: the map writes
    // it as 288, and 32 itself has no byte.
    if (n <= 0 || cp < 0 || cp >= 512 || byteOf[cp] < 0) return std::nullopt;
    bytes.push_back(char(byteOf[cp]));
    at += n;
    left -= n;
  }
  return bytes;
}

std::uint64_t pairKey(int left, int right) {
  // Each id goes through 32 unsigned bits, so that the right one cannot spill into the left one's
  // half: (1, 2) gives 0x100000002.
  return (std::uint64_t(std::uint32_t(left)) << 32) | std::uint32_t(right);
}

enum class Kind { kLetter, kNumber, kSpace, kOther };

Kind kindOf(utf8proc_int32_t cp) {
  // Tested before the category: tab and newline are control characters there and would end up as
  // kOther.
  switch (cp) {  // the White_Space property
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return Kind::kSpace;
    default:
      if (cp >= 0x2000 && cp <= 0x200A) return Kind::kSpace;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return Kind::kLetter;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return Kind::kNumber;
    default:
      return Kind::kOther;
  }
}

// The byte range is kept so that a piece can be a view into the text, not a copy.
struct CodePoint {
  utf8proc_int32_t value;
  Kind kind;
  std::size_t begin, end;  // its bytes
};

// The pieces GPT-2's pattern cuts a text into, as byte ranges:
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
std::vector<std::string_view> pretokenize(std::string_view text) {
  // The pieces point into `text`, which must outlive them.
  std::vector<CodePoint> cps;
  auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, utf8proc_ssize_t(text.size() - at), &cp);
    if (n <= 0) n = 1, cp = 0xFFFD;  // the text is repaired before: not reached
    cps.push_back({cp, kindOf(cp), at, at + std::size_t(n)});
    at += std::size_t(n);
  }
  const std::size_t count = cps.size();
  // The index of the first code point from `from` on that is not of `kind`, or `count`.
  auto run = [&](std::size_t from, Kind kind) {
    while (from < count && cps[from].kind == kind) ++from;
    return from;
  };
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < count;) {
    std::size_t end = i;
    auto is = [&](std::size_t k, char c) { return k < count && cps[k].value == c; };
    // Tried before the runs, and in lower case only: "don't" gives "don" and "'t", while the
    // apostrophe of "DON'T" is a piece of its own.
    if (is(i, '\'') && (is(i + 1, 's') || is(i + 1, 't') || is(i + 1, 'm') || is(i + 1, 'd'))) {
      end = i + 2;
    } else if (is(i, '\'') &&
               ((is(i + 1, 'r') && is(i + 2, 'e')) || (is(i + 1, 'v') && is(i + 2, 'e')) ||
                (is(i + 1, 'l') && is(i + 2, 'l')))) {
      end = i + 3;
    } else {
      // One plain space goes with the run after it, so " 42" is a single piece. A tab or newline
      // does not.
      std::size_t word = is(i, ' ') && i + 1 < count && cps[i + 1].kind != Kind::kSpace ? i + 1 : i;
      Kind kind = cps[word].kind;
      if (kind != Kind::kSpace) {
        end = run(word, kind);
      } else {
        std::size_t spaces = run(i, Kind::kSpace);
        // Spaces before a word leave their last one to it: "a  b" gives "a", " ", " b". At the end
        // of the text they are taken whole, and a single one is taken as it is, or the loop would
        // not move on.
        end = spaces == count || spaces - i == 1 ? spaces : spaces - 1;
      }
    }
    pieces.push_back(text.substr(cps[i].begin, cps[end - 1].end - cps[i].begin));
    i = end;
  }
  return pieces;
}

}  // namespace

std::optional<Tokenizer> Tokenizer::load(const std::filesystem::path& folder, std::string& error) {
  auto vocab = readModelFile(folder / "vocab.json", kMaxFileBytes, error);
  if (!vocab) return std::nullopt;
  auto merges = readModelFile(folder / "merges.txt", kMaxFileBytes, error);
  if (!merges) return std::nullopt;
  auto added = readModelFile(folder / "added_tokens.json", kMaxFileBytes, error);
  if (!added) return std::nullopt;
  auto tokenizer = parse(*vocab, *merges, *added, error);
  if (!tokenizer) error = folder.string() + ": " + error;
  return tokenizer;
}

std::optional<Tokenizer> Tokenizer::parse(std::string_view vocabJson, std::string_view merges,
                                          std::string_view addedTokensJson, std::string& error) {
  // With exceptions off, text that does not parse gives a discarded value, which is no object: the
  // check below covers both.
  nlohmann::json vocab = nlohmann::json::parse(vocabJson, nullptr, false);
  nlohmann::json added = nlohmann::json::parse(addedTokensJson, nullptr, false);
  if (!vocab.is_object() || !added.is_object()) {
    error = "vocab.json or added_tokens.json is not a JSON object";
    return std::nullopt;
  }
  Tokenizer t;
  const std::size_t count = vocab.size() + added.size();
  if (count > std::size_t(std::numeric_limits<int>::max() / 2)) {
    error = "too many tokens";
    return std::nullopt;
  }
  t.pieces_.resize(count);
  t.special_.resize(count);
  std::vector<bool> seen(count);
  auto add = [&](const std::string& name, const nlohmann::json& id, bool special) {
    // With as many ids as entries, a gap shows up as an id too high: 0, 1, 3 fails because 3 is
    // not below 3. A token listed in both files under one id fails as taken twice.
    if (!id.is_number_integer() || id.get<long long>() < 0 ||
        id.get<long long>() >= (long long)count || seen[id.get<std::size_t>()]) {
      error = "the id of \"" + name + "\" is not a new id below " + std::to_string(count);
      return false;
    }
    const auto at = id.get<std::size_t>();
    seen[at] = true;
    // Special names stay out of `byBytes_`, and so encode() cannot produce their ids.
    if (special) {
      t.pieces_[at] = name;
      t.special_[at] = true;
      t.specials_.emplace(name, int(at));
      return true;
    }
    auto bytes = entryBytes(name);
    if (!bytes) {
      error = "the token \"" + name + "\" is not written in the byte map";
      return false;
    }
    t.pieces_[at] = *bytes;
    if (!bytes->empty())
      t.byBytes_.emplace(*bytes, int(at));  // the multilingual models hold one ""
    return true;
  };
  for (const auto& [name, id] : vocab.items()) {
    // This name is plain ASCII and would pass as a text token's bytes, so it is singled out here.
    if (!add(name, id, name == "<|endoftext|>")) return std::nullopt;
  }
  for (const auto& [name, id] : added.items()) {
    if (!add(name, id, true)) return std::nullopt;
  }
  // Every id from 0 up is taken once: `seen` is full when none was taken twice.
  for (int b = 0; b < 256; ++b) {
    // bytePairs() starts from these ids without a check, so each byte must have its token.
    auto it = t.byBytes_.find(std::string(1, char(b)));
    if (it == t.byBytes_.end()) {
      error = "the vocabulary lacks the byte " + std::to_string(b);
      return std::nullopt;
    }
    t.byteIds_[b] = it->second;
  }

  std::size_t lineNumber = 0;
  for (std::size_t at = 0; at < merges.size();) {
    std::size_t end = std::min(merges.find('\n', at), merges.size());
    std::string_view line = merges.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Skipped lines are counted for the error message but take no rank. After the first line, one
    // starting with "#version" is read as a merge.
    if (line.empty() || (lineNumber == 1 && line.starts_with("#version"))) continue;
    std::size_t space = line.find(' ');
    auto left = entryBytes(line.substr(0, space));
    auto right =
        space == std::string_view::npos ? std::nullopt : entryBytes(line.substr(space + 1));
    auto known = [&](const std::optional<std::string>& bytes) {
      return bytes && !bytes->empty() && t.byBytes_.contains(*bytes);
    };
    if (!known(left) || !known(right) || !t.byBytes_.contains(*left + *right)) {
      error = "merges.txt line " + std::to_string(lineNumber) + " is not a merge of two tokens";
      return std::nullopt;
    }
    // The rank is also the index into `merged_`, so both grow together. A pair listed twice keeps
    // its first rank, and its second entry in `merged_` just goes unused.
    t.mergeRanks_.emplace(pairKey(t.byBytes_[*left], t.byBytes_[*right]), int(t.merged_.size()));
    t.merged_.push_back(t.byBytes_[*left + *right]);
  }
  return t;
}

std::optional<int> Tokenizer::special(std::string_view name) const {
  auto it = specials_.find(std::string(name));
  if (it == specials_.end()) return std::nullopt;
  return it->second;
}

bool Tokenizer::isSpecial(int id) const {
  return id >= 0 && id < size() && special_[id];
}

const std::string& Tokenizer::piece(int id) const {
  return id >= 0 && id < size() ? pieces_[id] : kNoPiece;
}

std::string Tokenizer::decode(std::span<const int> ids, bool nameSpecials) const {
  std::string bytes;
  for (int id : ids) {
    if (!isSpecial(id) || nameSpecials) bytes += piece(id);
  }
  // Repaired only after joining, since a character may be split over tokens: the bytes C3 and A9
  // of "é" are each broken alone.
  return text::repairUtf8(bytes);
}

std::vector<int> Tokenizer::encode(std::string_view text) const {
  std::string repaired = text::repairUtf8(text);
  std::vector<int> ids;
  // `repaired` holds the bytes that the words point into. Merges do not cross from one word to the
  // next.
  for (std::string_view word : pretokenize(repaired)) {
    std::vector<int> parts = bytePairs(word);
    ids.insert(ids.end(), parts.begin(), parts.end());
  }
  return ids;
}

// The word's bytes as single-byte tokens, merged pair by pair, always the pair whose merge
// ranks first, every occurrence of it at once, until no merge applies.
std::vector<int> Tokenizer::bytePairs(std::string_view word) const {
  std::vector<int> symbols;
  // Through unsigned char, as a signed char would make a negative index of bytes from 0x80 up.
  for (char b : word) symbols.push_back(byteIds_[static_cast<unsigned char>(b)]);
  while (symbols.size() > 1) {
    // With the merges "l o" (rank 0) and "lo w" (rank 1), "low" goes from l, o, w to lo, w and
    // then to low.
    int best = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = mergeRanks_.find(pairKey(symbols[i], symbols[i + 1]));
      if (it != mergeRanks_.end() && it->second < best) best = it->second;
    }
    if (best == std::numeric_limits<int>::max()) break;
    std::vector<int> next;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size()) {
        auto it = mergeRanks_.find(pairKey(symbols[i], symbols[i + 1]));
        if (it != mergeRanks_.end() && it->second == best) {
          next.push_back(merged_[best]);
          // Skips the right half, so overlapping pairs merge from the left: "aaa" with the merge
          // "a a" becomes "aa", "a".
          ++i;
          continue;
        }
      }
      next.push_back(symbols[i]);
    }
    symbols = std::move(next);
  }
  return symbols;
}

}  // namespace earshot::whisper
