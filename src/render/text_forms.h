// The two text forms of a reader record that callers parse: the XML-like form
// under <ZOTE> and the one-line CSV key=value form.
#pragma once

#include <string>

#include "kalmo.h"

namespace kalmo::render {

// Replaces text with the XML form of record.
void RenderReaderXml(const _KALMO_READER_ITEM& record, std::string& text);

// Replaces text with the CSV form of record.
void RenderReaderCsv(const _KALMO_READER_ITEM& record, std::string& text);

// The form that a format text selects by its first three characters, compared
// exactly: "XML", "CSV", or none.
enum class TextForm { kNone, kXml, kCsv };
TextForm SelectTextForm(const char* format) noexcept;

// Renders record in form into text; TextForm::kNone leaves text empty.
void RenderReader(const _KALMO_READER_ITEM& record, TextForm form, std::string& text);

}  // namespace kalmo::render
