#include "profile/QSettingsProfile.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace {

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Section and key as one QSettings key. A "/" would open a subgroup and a "\" is
// QSettings' escape on some formats: keep both inside the name.
QString FullKey(std::string_view section, std::string_view key) {
  auto escape = [](std::string_view s) {
    QString out = Q(s);
    out.replace(QLatin1Char('\\'), QLatin1String("%5C"));
    out.replace(QLatin1Char('/'), QLatin1String("%2F"));
    return out;
  };
  return escape(section) + QLatin1Char('/') + escape(key);
}

// The stored value as text. An INI file holds no types, and QSettings reads an unquoted
// text with commas as a list: join it back.
std::optional<QString> StoredText(const QSettings& settings, const QString& key) {
  const QVariant v = settings.value(key);
  if (!v.isValid()) return std::nullopt;
  if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(QLatin1String(", "));
  return v.toString();
}

}  // namespace

QSettingsProfile::QSettingsProfile()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            QLatin1String(kProfileOrganisation), QLatin1String(kProfileApplication))) {}

QSettingsProfile::QSettingsProfile(const std::string& iniPath)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(iniPath), QSettings::IniFormat)) {}

QSettingsProfile::~QSettingsProfile() { settings_->sync(); }

int32_t QSettingsProfile::ReadInt(std::string_view section, std::string_view key, int32_t def) const {
  const auto text = StoredText(*settings_, FullKey(section, key));
  if (!text) return def;
  bool ok = false;
  const qlonglong v = text->trimmed().toLongLong(&ok, 10);
  // A 32-bit value, signed or unsigned (a colour written by another tool as unsigned).
  if (!ok || v < INT32_MIN || v > qlonglong(UINT32_MAX)) return def;
  return int32_t(uint32_t(quint64(v)));
}

std::string QSettingsProfile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  const auto text = StoredText(*settings_, FullKey(section, key));
  if (!text) return std::string(def);
  return text->toStdString();
}

void QSettingsProfile::WriteInt(std::string_view section, std::string_view key, int32_t value) {
  settings_->setValue(FullKey(section, key), int(value));
}

void QSettingsProfile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  settings_->setValue(FullKey(section, key), Q(value));
}

bool QSettingsProfile::Flush() {
  settings_->sync();
  return settings_->status() == QSettings::NoError;
}

std::string QSettingsProfile::FileName() const { return settings_->fileName().toStdString(); }
