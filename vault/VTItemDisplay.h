#pragma once
// Small helpers that windows use to show record values. Lengths count UTF-16 code units, as the
// platform the vault format comes from counts characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text of the table "LocalizedString" for an English text. No translations are shipped: the English
// text is both the key and the value.
std::string VTItemLocalizedString(std::string_view english);

// "Convenient" (-1), "Moderate" (0), "High" (1), localized; nullopt for any other level.
std::optional<std::string> VTSecurityLevelDisplayName(std::int32_t level);
// count bullets (U+2022); empty for 0 or less.
std::string VTMaskedStringOfLength(std::int64_t count);
// The mask of any hidden value whose length must not show: 12 bullets.
std::string VTDefaultMaskString();
// Blanks removed, then 15 characters as groups of 4, 6 and 5, any other length as groups of 4 with the
// rest as a last group, joined by single blanks.
std::string VTFormatCardNumber(std::string_view cardNumber);
// The dot-separated parts in reverse order ("a.b.c" -> "c.b.a").
std::string VTReverseDotComponents(std::string_view text);
// The part of the domain before its first dot with its first letter upper-cased, when that part begins
// with a lower-case letter; otherwise the whole domain unchanged ("mail.example.com" -> "Mail").
std::string VTTitleFromDomain(std::string_view domain);
