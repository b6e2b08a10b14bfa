/*
 * Turns a forced or stored value, from a property list or a QVariant, into the text a key decodes.
 * Texts stay unchanged, Booleans become words, integers are written in decimal, and reals are
 * written in fixed notation without a needless fraction. Any other kind gives nothing, so the key
 * falls to the next source.
 */
#include "ManagedConfigKit/ManagedConfigSource.hpp"

#include "TervanquilCore/Network/PropertyList.hpp"

#include <QString>
#include <QVariant>

#include <charconv>

namespace managedconfig {

namespace {

// Decimal notation with the fraction it needs and none when it needs none,
// so a profile's real 30.0 reaches an integer key as "30".
std::string numberText(double value) {
    char buffer[400]; // the widest double in fixed notation has 309 digits before the point
    // With no precision given, to_chars writes the shortest fixed text that reads back as the same
    // number: 30.0 gives "30", 30.5 gives "30.5", and 1e20 is written out in full.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

} // namespace

std::optional<std::string> normalizedPreferenceString(const tervanquil::PlistValue* value) {
    if (!value) return std::nullopt;
    if (const auto* text = value->get<std::string>()) return *text;
    if (const auto* flag = value->get<bool>()) return *flag ? "true" : "false";
    if (const auto* whole = value->get<std::int64_t>()) return std::to_string(*whole);
    // Printed as unsigned, so a value above the signed range stays positive and an integer key
    // refuses it instead of reading it as negative.
    if (const auto* large = value->get<tervanquil::PlistUnsigned>()) return std::to_string(large->number);
    if (const auto* real = value->get<double>()) return numberText(*real);
    return std::nullopt;
}

std::optional<std::string> normalizedPreferenceString(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString().toStdString();
    case QMetaType::Bool:
        return value.toBool() ? "true" : "false";
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        return std::to_string(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return std::to_string(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return numberText(value.toDouble());
    default:
        return std::nullopt;
    }
}

} // namespace managedconfig
