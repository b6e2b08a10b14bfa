#include "TervanquilApp/Prompt/PromptTexts.hpp"

#include <QChar>
#include <QStringList>

namespace tervanquil::PromptTexts {

namespace {

bool invisible(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString fromStd(const std::string& text) { return literal(text); }

} // namespace

QString literal(std::string_view text) {
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QString out;
    out.reserve(decoded.size());
    for (const char32_t c : decoded.toUcs4()) {
        if (!invisible(c)) {
            out += QString::fromUcs4(&c, 1);
        } else if (c == U'\n') {
            out += QStringLiteral("\\n");
        } else if (c == U'\t') {
            out += QStringLiteral("\\t");
        } else if (c == U'\r') {
            out += QStringLiteral("\\r");
        } else {
            out += QStringLiteral("\\u{") +
                   QString::number(static_cast<uint>(c), 16).toUpper().rightJustified(4, QLatin1Char('0')) +
                   QStringLiteral("}");
        }
    }
    return out;
}

QString title(const Flow& flow) {
    return fromStd(flow.process.displayName()) + QStringLiteral(" wants to connect to ") +
           fromStd(flow.destination.displayName());
}

QString rowDestination(const Destination& destination) {
    QString name = fromStd(destination.displayName());
    if (!destination.port) return QStringLiteral("→ ") + name;
    // An IPv6 address is bracketed before its port, or the port reads as
    // part of the address.
    if (name.contains(QLatin1Char(':'))) name = QLatin1Char('[') + name + QLatin1Char(']');
    return QStringLiteral("→ ") + name + QStringLiteral(":") + QString::number(*destination.port);
}

QString connectionLine(const Flow& flow, int waiting) {
    QStringList parts{fromStd(flow.transport.displayName())};
    const Destination& destination = flow.destination;
    if (destination.port) parts << QStringLiteral("port ") + QString::number(*destination.port);
    if (destination.host && destination.address) parts << fromStd(*destination.address);
    if (waiting > 0) parts << QString::number(waiting) + QStringLiteral(" more waiting");
    return parts.join(QStringLiteral(" · "));
}

QString identifier(const ProcessIdentity& process) {
    if (process.bundleID) return fromStd(*process.bundleID);
    if (process.signingID) return fromStd(*process.signingID);
    return QStringLiteral("unsigned");
}

QString developer(const ProcessIdentity& process) {
    if (process.isApple) return QStringLiteral("Distribution package");
    if (process.teamID) return fromStd(*process.teamID);
    return QStringLiteral("none");
}

QString rowCountdown(std::int64_t seconds) { return QString::number(seconds) + QStringLiteral(" s"); }

QString countdown(Verdict fallback, std::int64_t seconds) {
    return (fallback == Verdict::deny ? QStringLiteral("Denied in ") : QStringLiteral("Allowed in ")) +
           rowCountdown(seconds);
}

} // namespace tervanquil::PromptTexts
