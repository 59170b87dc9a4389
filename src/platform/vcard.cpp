/*
 * Turns vCard text into contact records. system_contacts_from_vcards joins continued lines,
 * parse_property splits each joined line into name, parameters and raw value, and a CardBuilder
 * gathers the properties between BEGIN and END. Values stay raw until the builder asks for them,
 * because their encoding and charset are parameters of the same line. Related names and their
 * labels are separate properties, so they are paired by group only when the card ends. A card with
 * nothing to serve as a display name is dropped.
 */
#include "platform/vcard.h"

#include <map>
#include <optional>
#include <string>

#include "util/text.h"

namespace tallowmere::platform {

namespace {

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Phone kinds as ranked for the preferred number: mobile first, then work,
// home, the company's main line, and everything else.
enum class PhoneKind : int { Mobile = 0, Work = 1, Home = 2, Company = 3, Other = 4 };

struct Property {
  std::string group;  // "item1" of "item1.TEL", lower case
  std::string name;   // upper case
  std::vector<std::string> types;  // lower case, from TYPE= and bare 2.1 params
  bool quoted_printable = false;
  bool latin1 = false;
  std::string value;  // raw, still escaped
};

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Appends to `out`, so several TYPE parameters of one property add up. Empty items are skipped:
// "cell,,voice" gives two types.
void split_types(std::string_view list, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string_view one = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    std::string type = ascii_lower(trim_white_space(one));
    if (type.size() >= 2 && type.front() == '"' && type.back() == '"') type = type.substr(1, type.size() - 2);
    if (!type.empty()) out.push_back(std::move(type));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// "NAME;PARAM=…;PARAM:value" of one unfolded line; none when it has no ":".
std::optional<Property> parse_property(std::string_view line) {
  // The first ":" outside a quoted parameter value ends the name part.
  std::size_t colon = std::string_view::npos;
  // In X;P="a:b":1 the colon between a and b is passed over, and the value is "1".
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  Property property;
  property.value = std::string(line.substr(colon + 1));
  std::string_view head = line.substr(0, colon);
  std::vector<std::string_view> parts;
  // The loop adds a part before it tests for the end, so parts.front() below exists even when the
  // line starts with ":".
  for (std::size_t start = 0;;) {
    const std::size_t semi = head.find(';', start);
    parts.push_back(head.substr(start, semi == std::string_view::npos ? head.npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::string_view name = parts.front();
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    // Lower case lets "Item1.TEL" and "item1.X-ABLabel" meet under the same group key.
    property.group = ascii_lower(name.substr(0, dot));
    name = name.substr(dot + 1);
  }
  property.name = upper_ascii(trim_white_space(name));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view param = parts[i];
    const std::size_t equals = param.find('=');
    if (equals == std::string_view::npos) {
      // vCard 2.1 writes bare types ("TEL;CELL;VOICE") and "QUOTED-PRINTABLE".
      const std::string bare = ascii_lower(trim_white_space(param));
      if (bare == "quoted-printable") property.quoted_printable = true;
      else split_types(bare, property.types);
      continue;
    }
    const std::string key = upper_ascii(trim_white_space(param.substr(0, equals)));
    const std::string value = ascii_lower(trim_white_space(param.substr(equals + 1)));
    // Parameters and charsets not named here are ignored; decoded_value then reads the bytes as
    // UTF-8.
    if (key == "TYPE") split_types(value, property.types);
    else if (key == "ENCODING" && (value == "quoted-printable" || value == "qp")) property.quoted_printable = true;
    else if (key == "CHARSET" && (value == "iso-8859-1" || value == "latin1" || value == "windows-1252")) {
      property.latin1 = true;
    }
  }
  return property;
}

// The digit's value, or -1 for any other character, which callers use as the test for a hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives bytes, not yet text: "=C3=A9" becomes the two bytes C3 A9, which still need the charset
// step. An "=" without two hex digits after it is kept as it stands.
std::string decode_quoted_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i + 2 < text.size() + 0 && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each Latin-1 byte has the same number as its code point. The cast keeps bytes from 0x80 up
  // from turning negative where char is signed.
  for (char c : text) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// The value's bytes as UTF-8 text, still escaped.
std::string decoded_value(const Property& property) {
  // The transfer encoding has to go first: "=E9" is three ASCII characters until it is decoded,
  // and only then a Latin-1 byte to convert.
  std::string bytes = property.quoted_printable ? decode_quoted_printable(property.value) : property.value;
  if (property.latin1) return latin1_to_utf8(bytes);
  return utf8_lossy(bytes);
}

// Splits at unescaped ";" and removes the text escapes of each component.
std::vector<std::string> components(std::string_view value) {
  // Starts with one empty component, so callers may take front() or [0] even of an empty value.
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // An escaped ";" stays in its component: "a\;b;c" gives "a;b" and "c". A lone backslash at the
    // very end is kept as text.
    if (c == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out.back().push_back(next == 'n' || next == 'N' ? '\n' : next);
    } else if (c == ';') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// Only the first component counts, so an ORG of "Acme;Sales" gives "Acme".
std::string text_value(const Property& property) { return components(decoded_value(property)).front(); }

// The whole value unescaped, ";" included (addresses and numbers).
std::string plain_value(const Property& property) {
  const auto parts = components(decoded_value(property));
  std::string out = parts.front();
  // Puts back the separators that components() removed, so "tel:123;ext=4" keeps its extension.
  for (std::size_t i = 1; i < parts.size(); ++i) out += ";" + parts[i];
  return out;
}

bool has_type(const Property& property, std::string_view type) {
  for (const auto& t : property.types) {
    if (t == type) return true;
  }
  return false;
}

// The order of the tests decides for numbers with several types: "work,cell" is Mobile, and
// "work,fax" is Other because fax is tested before work.
PhoneKind phone_kind(const Property& property) {
  if (has_type(property, "cell") || has_type(property, "mobile") || has_type(property, "iphone")) {
    return PhoneKind::Mobile;
  }
  if (has_type(property, "fax") || has_type(property, "pager")) return PhoneKind::Other;
  if (has_type(property, "work")) return PhoneKind::Work;
  if (has_type(property, "home")) return PhoneKind::Home;
  if (has_type(property, "main") || has_type(property, "company")) return PhoneKind::Company;
  return PhoneKind::Other;
}

// The fixed labels of the system's significant others.
std::string relationship_label(std::string_view word) {
  const std::string lower = to_lower_full(trim_white_space(word));
  if (lower == "spouse" || lower == "wife" || lower == "husband") return "Spouse";
  if (lower == "partner" || lower == "sweetheart") return "Partner";
  if (lower == "sibling" || lower == "brother" || lower == "sister") return "Sibling";
  if (lower == "parent" || lower == "mother" || lower == "father") return "Parent";
  if (lower == "child" || lower == "son" || lower == "daughter") return "Child";
  // Also the answer for an empty word.
  return "Other";
}

// A label as some address books write it: "_$!<Spouse>!$_".
std::string_view without_label_markers(std::string_view label) {
  while (label.starts_with("_$!<")) label.remove_prefix(4);
  while (label.ends_with(">!$_")) label.remove_suffix(4);
  // A label without markers comes back unchanged.
  return label;
}

// The state of one card while its lines are read. Single-valued fields keep the first value
// accepted, while emails, phones and relationships pile up in card order. finish() moves some of
// these lists out, so it is called once and the builder is then discarded.
struct CardBuilder {
  std::optional<std::string> formatted_name;
  std::optional<std::string> given;
  std::optional<std::string> family;
  std::optional<std::string> company;
  std::optional<std::string> title;
  std::vector<std::string> emails;
  std::vector<std::pair<std::string, PhoneKind>> phones;
  std::vector<std::string> relationships;
  std::vector<std::string> related_name_groups;  // groups of X-ABRELATEDNAMES
  std::map<std::string, std::string> labels;     // group → X-ABLabel

  // Relies on parse_property having put names in upper case and types and groups in lower case.
  // Properties without a branch here are ignored.
  void add(const Property& p) {
    if (p.name == "FN") {
      if (!formatted_name) formatted_name = text_value(p);
    } else if (p.name == "N") {
      // N lists the family name first: "Doe;Jane" gives family "Doe" and given "Jane". The given
      // part may be absent, hence the size check.
      const auto parts = components(decoded_value(p));
      if (!family && !is_blank(parts[0])) family = parts[0];
      if (!given && parts.size() > 1 && !is_blank(parts[1])) given = parts[1];
    } else if (p.name == "EMAIL") {
      if (auto address = plain_value(p); !address.empty()) emails.push_back(std::move(address));
    } else if (p.name == "TEL") {
      std::string number = plain_value(p);
      // "tel:123" becomes "123"; a bare "tel:" becomes empty and is dropped by the next line.
      if (number.size() >= 4 && ascii_lower(std::string_view(number).substr(0, 4)) == "tel:") number.erase(0, 4);
      if (!number.empty()) phones.emplace_back(std::move(number), phone_kind(p));
    } else if (p.name == "ORG") {
      if (auto name = text_value(p); !company && !is_blank(name)) company = std::move(name);
    } else if (p.name == "TITLE") {
      if (auto name = text_value(p); !title && !is_blank(name)) title = std::move(name);
    } else if (p.name == "RELATED") {
      // The relationship comes from the first type alone; the property's value is not used.
      relationships.push_back(p.types.empty() ? "Other" : relationship_label(p.types.front()));
    } else if (p.name == "X-EVOLUTION-SPOUSE") {
      // The value only shows that there is a spouse; the name itself is not kept.
      if (!is_blank(text_value(p))) relationships.emplace_back("Spouse");
    } else if (p.name == "X-ABRELATEDNAMES") {
      // The label may follow on a later line, so only the group is noted here and finish() looks
      // it up.
      related_name_groups.push_back(p.group);
    } else if (p.name == "X-ABLABEL" && !p.group.empty()) {
      // A label without a group could not be matched to anything. A second label for the same
      // group replaces the first.
      labels[p.group] = text_value(p);
    }
  }

  std::optional<SystemContact> finish() {
    for (const auto& group : related_name_groups) {
      auto label = labels.find(group);
      // A related name without a group or label still counts, as "Other", so each one adds an
      // entry.
      relationships.push_back(label == labels.end() || group.empty()
                                  ? "Other"
                                  : relationship_label(without_label_markers(label->second)));
    }
    SystemContact contact;
    contact.emails = std::move(emails);
    // Copied, not moved, because the primary number is read from `phones` below.
    for (auto& [number, kind] : phones) contact.phones.push_back(number);
    if (!phones.empty()) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < phones.size(); ++i) {
        // A lower kind ranks higher, and the strict comparison lets the earlier of equals win: for
        // Home, Work, Work the first Work number is chosen.
        if (phones[i].second < phones[best].second) best = i;
      }
      contact.primary_phone = phones[best].first;
    }
    contact.relationships = std::move(relationships);
    contact.given_name = given;
    contact.family_name = family;
    contact.company = company;
    contact.job_title = title;
    std::string joined;
    if (given) joined = *given;
    // The space is added only after a given name, so a family name alone gets no leading blank.
    if (family) joined += (joined.empty() ? "" : " ") + *family;
    // The display name falls back from FN to the joined name, the company, the first email and the
    // first phone; a blank FN counts as missing.
    if (formatted_name && !is_blank(*formatted_name)) contact.display_name = *formatted_name;
    else if (!is_blank(joined)) contact.display_name = std::string(trim_white_space(joined));
    else if (company) contact.display_name = *company;
    else if (!contact.emails.empty()) contact.display_name = contact.emails.front();
    else if (!contact.phones.empty()) contact.display_name = contact.phones.front();
    else return std::nullopt;
    return contact;
  }
};

}  // namespace

std::vector<SystemContact> system_contacts_from_vcards(std::string_view text) {
  std::vector<SystemContact> out;
  std::optional<CardBuilder> card;
  int nested = 0;  // cards inside a card (2.1 AGENT) are not read
  // Holds a line back until the next one shows that it is not continued, so handle() runs one line
  // behind the reading.
  std::string logical;

  auto handle = [&](std::string_view line) {
    auto property = parse_property(line);
    if (!property) return;
    if (property->name == "BEGIN" && equals_ignoring_ascii_case(trim_white_space(property->value), "VCARD")) {
      // For BEGIN, BEGIN, END, END the count goes to 1 and back to 0, and only the last END
      // finishes the outer card.
      if (card) ++nested;
      else card.emplace();
      return;
    }
    if (property->name == "END" && equals_ignoring_ascii_case(trim_white_space(property->value), "VCARD")) {
      if (nested > 0) {
        --nested;
      } else if (card) {
        // Contacts are added only here, so a card whose END is missing yields none.
        if (auto contact = card->finish()) out.push_back(std::move(*contact));
        card.reset();
      }
      return;
    }
    // Skips properties outside a card and those of a nested one, which would otherwise mix into
    // the outer contact.
    if (card && nested == 0) card->add(*property);
  };

  std::size_t start = 0;
  bool soft_break = false;  // a quoted-printable line ending in "="
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (soft_break) {
      // Joined whole, leading blanks included, because after a soft break they belong to the value
      // and do not mark a fold.
      logical += line;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // Only one blank marks the fold; a second one is text, so "Jane" followed by "  Doe" gives
      // "Jane Doe".
      logical += line.substr(1);  // folded continuation
    } else {
      if (!logical.empty()) handle(logical);
      logical.assign(line);
    }
    soft_break = false;
    if (!logical.empty() && logical.back() == '=') {
      // Other values may end in "=" too, such as base64 padding, so the part before the colon must
      // name the encoding. The whole joined line is tested each time, which lets several soft
      // breaks follow one another.
      const std::string head = upper_ascii(std::string_view(logical).substr(0, logical.find(':')));
      if (head.find("QUOTED-PRINTABLE") != std::string::npos) {
        logical.pop_back();
        soft_break = true;
      }
    }
  }
  // The last line has no successor to push it out, and it is usually the END that completes the
  // final card.
  if (!logical.empty()) handle(logical);
  return out;
}

}  // namespace tallowmere::platform
