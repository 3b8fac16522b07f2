// Windows-1250 to and from Qt's strings.
#pragma once

#include "cp1250.h"

#include <QString>
#include <string>
#include <string_view>

namespace cp1250 {

inline std::string fromQString(const QString &text) {
    return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()), text.size()));
}

// Each byte gives one UTF-16 unit, so the loop fills the whole uninitialized string; an undefined
// byte becomes U+FFFD, not the C1 control that copiedAs() gives.
inline QString toQString(std::string_view bytes) {
    QString out(static_cast<qsizetype>(bytes.size()), Qt::Uninitialized);
    QChar *dst = out.data();
    for (const char ch : bytes)
        *dst++ = QChar(toUnicode(static_cast<std::uint8_t>(ch)));
    return out;
}

} // namespace cp1250
