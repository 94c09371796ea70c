// Fuzz entry point: both text forms of reader records. Records as the list
// holds them (up to four answers of one reader decoded and merged block by
// block, any lastSeen) must give well-formed XML and one well-formed CSV line
// within the forms' longest lengths; arbitrary records must render at all.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "protocol/telegram_codec.h"
#include "render/text_forms.h"

namespace {

using namespace kalmo::protocol;
using kalmo::fuzz::Require;

// Well-formed in the sense that matters to a parser of the form: one root
// element ZOTE, tags that nest and close, and character data without markup.
bool WellFormedXml(std::string_view xml) {
    std::vector<std::string_view> open;
    size_t at = 0;
    bool rootSeen = false;
    while (at < xml.size()) {
        if (xml[at] != '<') {
            const char c = xml[at];
            if (c == '>' || c == '&') return false;
            if (open.empty() && c != '\n') return false;  // text outside the root
            ++at;
            continue;
        }
        const size_t close = xml.find('>', at);
        if (close == std::string_view::npos) return false;
        std::string_view tag = xml.substr(at + 1, close - at - 1);
        const bool end = !tag.empty() && tag[0] == '/';
        if (end) tag.remove_prefix(1);
        if (tag.empty()) return false;
        for (const char c : tag) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
                return false;
            }
        }
        if (end) {
            if (open.empty() || open.back() != tag) return false;
            open.pop_back();
        } else {
            if (open.empty() && (rootSeen || tag != "ZOTE")) return false;
            rootSeen = true;
            open.push_back(tag);
        }
        at = close + 1;
    }
    return rootSeen && open.empty();
}

// One line of key=value; pairs with balanced braces.
bool WellFormedCsv(std::string_view csv) {
    if (csv.rfind("reader-type=", 0) != 0) return false;
    int depth = 0;
    for (const char c : csv) {
        if (c == '\n' || c == '\r') return false;
        if (c == '{') ++depth;
        if (c == '}' && --depth < 0) return false;
    }
    return depth == 0 && (csv.back() == ';' || csv.back() == '}');
}

// Texts are copied unescaped into both forms, so a text with a form's own
// delimiters in it makes markup of them. Free text reaches a record only as
// the interface text that the host gave an IPv6 worker.
bool PlainText(const char* text, const char* delimiters) {
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (std::strchr(delimiters, c) != nullptr || c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

// The merge's copies, sub-block by sub-block, of an answer into a record.
void MergeBlocks(_KALMO_READER_ITEM& into, const _KALMO_READER_ITEM& fresh, bool first) {
    if (first) {
        into.deviceId = fresh.deviceId;
        into.readerType = fresh.readerType;
    }
    const auto merge = [](uint8_t& has, _KALMO_INTERFACE_BLOCK& to, uint8_t freshHas,
                          const _KALMO_INTERFACE_BLOCK& from) {
        if (freshHas == 0) return;
        if (has == 0) {
            has = 1;
            to = from;
            return;
        }
        if (from.hasIpv4 != 0) {
            to.hasIpv4 = 1;
            to.ipv4 = from.ipv4;
        }
        if (from.hasIpv6 != 0) {
            to.hasIpv6 = 1;
            to.ipv6 = from.ipv6;
        }
    };
    merge(into.hasLan, into.lan, fresh.hasLan, fresh.lan);
    merge(into.hasWlan, into.wlan, fresh.hasWlan, fresh.wlan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kalmo::fuzz::Input in(data, size);
    const int64_t lastSeen = static_cast<int64_t>(in.Number(8));
    // The interface text a worker was given: an IPv4 address that the argument
    // checks take, or (IPv6 workers take any text) free text up to 40 bytes.
    const uint8_t choice = in.Byte();
    char interfaceText[48] = {};
    const size_t textLength = in.Take(interfaceText, choice % 41);
    interfaceText[textLength] = '\0';
    if ((choice & 0x80) == 0 && kalmo::platform::ParseIpv4(interfaceText) == kalmo::platform::kIpv4None) {
        std::strcpy(interfaceText, "10.77.0.1");
    }

    _KALMO_READER_ITEM record{};
    bool any = false;
    for (int answer = 0; answer < 4 && in.left() > 0; ++answer) {
        const size_t length = static_cast<size_t>(in.Number(2) % (kReceiveBufferSize + 1));
        uint8_t buffer[kReceiveBufferSize] = {};
        const size_t got = in.Take(buffer, length);
        if (CheckAnswer(buffer, static_cast<int>(got), kWorkerLengths) != Verdict::kAccept) continue;
        _KALMO_READER_ITEM fresh;
        DecodeAnswer(buffer, interfaceText, fresh);
        // The merge refuses an answer of another reader.
        if (any && (fresh.deviceId != record.deviceId || fresh.readerType != record.readerType)) continue;
        MergeBlocks(record, fresh, !any);
        any = true;
    }
    record.lastSeen = lastSeen;
    std::string xml, csv;
    kalmo::render::RenderReaderXml(record, xml);
    kalmo::render::RenderReaderCsv(record, csv);
    if (PlainText(interfaceText, "<>&")) Require(WellFormedXml(xml), "XML form well-formed");
    if (PlainText(interfaceText, "{};=")) Require(WellFormedCsv(csv), "CSV form well-formed");
    // The longest forms hold for four-digit years.
    if (lastSeen >= 0 && lastSeen < 253402300799LL - 86400 * 2) {
        Require(xml.size() <= 1534, "XML form at most 1534 characters");
        Require(csv.size() <= 996, "CSV form at most 996 characters");
    }

    // Any bytes as a record: rendering reads within the fields and ends.
    _KALMO_READER_ITEM raw;
    auto* bytes = reinterpret_cast<uint8_t*>(&raw);
    for (size_t at = 0; at < sizeof raw; at += size == 0 ? sizeof raw : size) {
        if (size == 0) {
            std::memset(bytes, 0, sizeof raw);
            break;
        }
        std::memcpy(bytes + at, data, size < sizeof raw - at ? size : sizeof raw - at);
    }
    kalmo::render::RenderReaderXml(raw, xml);
    kalmo::render::RenderReaderCsv(raw, csv);
    Require(xml.rfind("<ZOTE>\n", 0) == 0 && csv.rfind("reader-type=", 0) == 0, "forms begin as they must");
    return 0;
}
