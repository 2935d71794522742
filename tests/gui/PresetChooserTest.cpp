// The Convert dialog's preset chooser: Save As stores the controls under a name, choosing
// an entry loads it into the controls, Delete removes it; the chooser's place leaves the
// template's controls where they were.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "conversion/Presets.h"
#include "conversion/ui/ConvertDlg.h"
#include "controls/DialogUnits.h"
#include "profile/Profile.h"

using namespace ConvertIds;

namespace {

struct Fixture {
  MemoryProfile profile;
  QStringList messages;
  std::optional<std::string> name;  // what Save As... is told
  std::unique_ptr<CConvertDlg> dlg;

  CConvertDlg& Open(const std::function<void(CConvertDlg&)>& before = {}) {
    ConvertDlgPrompts p;
    p.askStop = [](QWidget*) { return true; };
    p.message = [this](QWidget*, const QString& text) { messages << text; };
    p.pickFolder = [](QWidget*, const std::string&) -> std::optional<std::string> { return std::nullopt; };
    p.showDetails = [](QWidget*, const QString&, const ConvertDetailsActions&) {};
    p.askPresetName = [this](QWidget*) { return name; };
    dlg = std::make_unique<CConvertDlg>(profile, std::vector<std::string>{}, nullptr, p);
    if (before) before(*dlg);
    dlg->show();
    return *dlg;
  }
  QWidget* c(int id) { return dlg->Control(id); }
  QComboBox* combo(int id) { return qobject_cast<QComboBox*>(c(id)); }
  QLineEdit* edit(int id) { return qobject_cast<QLineEdit*>(c(id)); }
  QAbstractButton* button(int id) { return qobject_cast<QAbstractButton*>(c(id)); }
  // An entry of the Presets button's menu, by its text without the mnemonic.
  void Menu(const QString& text) {
    QMenu* menu = qobject_cast<QPushButton*>(c(kPresetMenu))->menu();
    QVERIFY(menu);
    for (QAction* a : menu->actions())
      if (a->text().remove(QLatin1Char('&')) == text) return a->trigger();
    QFAIL(qPrintable("no menu entry " + text));
  }
  void Choose(const QString& preset) {
    const int index = combo(kPreset)->findText(preset);
    QVERIFY(index >= 0);
    combo(kPreset)->setCurrentIndex(index);
    emit combo(kPreset)->activated(index);
  }
};

}  // namespace

class PresetChooserTest : public QObject {
  Q_OBJECT

 private slots:
  void placedBesideTheFormatWithoutMovingIt() {
    Fixture f;
    f.Open();
    const DialogUnits du(f.dlg->font());
    QCOMPARE(f.c(kPreset)->geometry().topLeft(), du.Rect(182, 15, 90, 14).topLeft());
    QCOMPARE(f.c(kPresetMenu)->geometry(), du.Rect(277, 15, 50, 14));
    QCOMPARE(f.c(kFormat)->geometry().topLeft(), du.Rect(105, 37, 165, 14).topLeft());
    QVERIFY(!f.combo(kPreset)->isEditable());
    // The Options... button beside the format has its spot to itself.
    const QRect options = du.Rect(274, 37, 54, 14);
    QCOMPARE(f.c(kOptions)->geometry(), options);
    for (QWidget* w : f.dlg->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      QVERIFY2(w == f.c(kOptions) || !w->isVisible() || !w->geometry().intersects(options), qPrintable(w->objectName()));
  }

  void saveAsLoadAndDelete() {
    Fixture f;
    f.profile.WriteInt(kConversionSection, "Format", 1);
    Preset stored;
    stored.settings.formatIndex = 3;
    stored.settings.resize = true;
    stored.settings.width = 800;
    stored.settings.height = 600;
    stored.settings.directory = "/srv/web";
    stored.settings.resizeRule = ResizeRule::Fit;  // no control for these: they travel with it
    stored.settings.quality = 70;
    QVERIFY(SavePreset(f.profile, "web", stored));
    CConvertDlg& dlg = f.Open();
    QCOMPARE(f.combo(kPreset)->count(), 1);
    QCOMPARE(f.combo(kPreset)->currentIndex(), -1);  // opening loads no preset
    QCOMPARE(f.combo(kFormat)->currentIndex(), 1);

    // Choosing loads it into the controls.
    f.Choose("web");
    QCOMPARE(f.combo(kFormat)->currentIndex(), 3);
    QVERIFY(f.button(kResize)->isChecked());
    QVERIFY(f.c(kWidth)->isEnabled());
    QCOMPARE(f.edit(kWidth)->text(), QStringLiteral("800"));
    QCOMPARE(f.edit(kDirectory)->text(), QStringLiteral("/srv/web"));

    // Save As stores the controls as they are, with what the loaded preset carried.
    f.edit(kWidth)->setText(QStringLiteral("320"));
    f.button(kSequence)->click();
    f.name = "thumbs";
    f.Menu("Save As...");
    QCOMPARE(f.combo(kPreset)->currentText(), QStringLiteral("thumbs"));
    Preset saved;
    QVERIFY(LoadPreset(f.profile, "thumbs", saved));
    QCOMPARE(saved.settings.width, 320);
    QCOMPARE(saved.settings.formatIndex, 3);
    QCOMPARE(saved.settings.namingMode, NamingMode::Sequence);
    QCOMPARE(saved.settings.quality, 70);
    QCOMPARE(saved.settings.resizeRule, ResizeRule::Fit);

    // A bad name is refused, a cancelled prompt saves nothing.
    f.name = "a/b";
    f.Menu("Save As...");
    QCOMPARE(f.messages.size(), 1);
    f.name.reset();
    f.Menu("Save As...");
    QCOMPARE(PresetNames(f.profile), (std::vector<std::string>{"web", "thumbs"}));

    // Back to the first, then delete it.
    f.Choose("web");
    QCOMPARE(f.edit(kWidth)->text(), QStringLiteral("800"));
    QVERIFY(!f.button(kSequence)->isChecked());
    f.Menu("Delete");
    QCOMPARE(PresetNames(f.profile), std::vector<std::string>{"thumbs"});
    QCOMPARE(f.combo(kPreset)->count(), 1);
    QCOMPARE(f.combo(kPreset)->currentIndex(), -1);
    f.Menu("Delete");  // nothing chosen: nothing deleted
    QCOMPARE(PresetNames(f.profile).size(), size_t(1));
    QCOMPARE(dlg.settings().width, 800);  // the controls keep what was loaded
    // The preset's box is shown as its rule; the sides to keep belong to the side rule.
    QCOMPARE(dlg.settings().resizeRule, ResizeRule::Fit);
    QCOMPARE(f.combo(kSizeRule)->currentText(), QStringLiteral("Fit in the box"));
    QVERIFY(!f.c(kKeepByHeight)->isEnabled());
    f.combo(kSizeRule)->setCurrentIndex(int(ResizeRule::KeepSide));
    emit f.combo(kSizeRule)->activated(int(ResizeRule::KeepSide));
    QVERIFY(f.c(kKeepByHeight)->isEnabled());
    f.button(kKeepByHeight)->click();
    QCOMPARE(dlg.settings().resizeRule, ResizeRule::KeepSide);
  }

  void extractionKeepsItsFrameNaming() {
    Fixture f;
    Preset stored;
    stored.settings.namingMode = NamingMode::OriginalTitle;
    stored.settings.formatIndex = 3;
    QVERIFY(SavePreset(f.profile, "png", stored));
    CConvertDlg& dlg = f.Open([](CConvertDlg& d) { d.SetExtract("/tmp/walk.gif", {-1}); });
    f.Choose("png");
    QCOMPARE(f.combo(kFormat)->currentIndex(), 3);
    QCOMPARE(dlg.settings().namingMode, NamingMode::Sequence);
    QCOMPARE(dlg.settings().prefix, std::string("walk_frame_"));
  }
};

QTEST_MAIN(PresetChooserTest)
#include "PresetChooserTest.moc"
