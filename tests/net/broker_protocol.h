// The line protocol between a network test that runs under wine and the
// simulator broker, a Linux process beside it in the same private network
// namespace that starts the Linux reader simulators (and the few Linux commands
// a test needs) on the test's behalf, since a Windows process cannot.
//
// One message per line, fields separated by tabs; inside a field a backslash,
// a tab, a line feed and a carriage return are written \\, \t, \n and \r.
//
//   test -> broker   spawn <id> <netns path or empty> <program> <arg>...
//                    in <id> <bytes for its standard input>
//                    close <id>             (ends its standard input)
//                    kill <id> <signal>
//                    guard                  (is this namespace private?)
//   broker -> test   pid <id> <process id>
//                    out <id> <bytes>       err <id> <bytes>
//                    exit <id> <status>     (after its last out and err; 128 + signal)
//                    guard <1 or 0> <reason>
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalmo::nettest::broker {

inline std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

inline std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: out += text[i];
        }
    }
    return out;
}

// One message from its fields.
inline std::string Message(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += '\t';
        line += Escape(fields[i]);
    }
    line += '\n';
    return line;
}

// The fields of one line (without its line feed).
inline std::vector<std::string> Fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(Unescape(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

}  // namespace kalmo::nettest::broker
