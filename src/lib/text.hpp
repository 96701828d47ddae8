#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zenfold {

// Full Unicode lower-casing (language-neutral, so "İ" becomes "i̇" and a final sigma "ς") of UTF-8 text; bytes
// that are not UTF-8 become U+FFFD. The one lower-caser for file names, extensions and categories (library
// zenfold_text, which brings ICU, so that only its users link it).
std::string lower_case(std::string_view text);

// The words of a text, lower-cased: its runs of letters of any script, split where a capital follows a small
// letter ("AcmeInvoice" gives "acme" and "invoice"). Digits, marks of punctuation, spaces and bytes that are not
// UTF-8 separate words.
std::vector<std::string> words_of(std::string_view text);

// Unicode normalisation form C (composed: "e" and a combining acute become "é") of UTF-8 text; bytes that are not
// UTF-8 become U+FFFD.
std::string nfc(std::string_view text);

} // namespace zenfold
