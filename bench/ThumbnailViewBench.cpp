// How the main window's thumbnail view behaves on a large folder: how soon the listing
// with placeholders is on the screen, how soon the first screen of thumbnails is made,
// whether the window answers scrolling and clicks while the loader works, and how much
// memory the process takes.
//
//   tarnwell_bench_thumbnail_view FOLDER [STEPS] [WIDTHxHEIGHT]
//
// WIDTHxHEIGHT resizes the window first (a larger window shows more items at once).
// The window is the real one (CMainDlg, two loader workers). Once it is enabled, the
// folder is chosen through the tree as a click would; the script then waits for the first
// screen, and scrolls down one row and clicks an item every 100 ms for STEPS steps (40 by
// default) while the loader goes on, then waits for the loader to make what is near the
// view, jumps to the end of the folder and back to the top, waiting each time, and reports
// the pictures kept and the memory resident at the end and at the peak. Throughout, a 5 ms
// timer measures how late the window thread gets to it: that is how long any click or
// key would have waited. Runs on the offscreen platform unless QT_QPA_PLATFORM says
// otherwise. Prints one line per measure.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/MainDlg.h"
#include "browser/ShellTree.h"
#include "browser/ThumbnailView.h"
#include "profile/Profile.h"

namespace {

// A field of /proc/self/status in KiB: "VmHWM:" (peak resident), "VmRSS:" (resident now).
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return -1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Notes the time of the first paint of a widget after Arm().
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QElapsedTimer& clock) : clock_(clock) {}
  void Arm() { armed_ = true; painted_ = -1; }
  double painted() const { return painted_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (armed_ && event->type() == QEvent::Paint) {
      painted_ = double(clock_.nsecsElapsed()) / 1e6;
      armed_ = false;
    }
    return false;
  }

 private:
  QElapsedTimer& clock_;
  bool armed_ = false;
  double painted_ = -1;
};

// Waits for the next event and handles it, as the window's own loop does (the 5 ms timer
// keeps one coming): polling instead would keep a core busy.
void Pump() { QApplication::processEvents(QEventLoop::WaitForMoreEvents); }

bool AllMade(const CThumbnailView& view, std::pair<int, int> range) {
  for (int i = std::max(0, range.first); i <= range.second && i < view.table().size(); ++i)
    if (view.table().Record(i).valid == 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarnwell_bench_thumbnail_view FOLDER [STEPS] [WIDTHxHEIGHT]\n");
    return 2;
  }
  const std::string folder = QFile::encodeName(QString::fromLocal8Bit(argv[1])).toStdString();
  const int steps = argc > 2 ? std::atoi(argv[2]) : 40;

  MemoryProfile profile;
  CMainDlg dlg(profile, QString(), false);
  CThumbnailView& view = *dlg.thumbnails();
  if (argc > 3) {
    int w = 0, h = 0;
    if (std::sscanf(argv[3], "%dx%d", &w, &h) == 2 && w > 0 && h > 0) dlg.resize(w, h);
  }
  dlg.show();
  QElapsedTimer clock;
  clock.start();
  auto now = [&] { return double(clock.nsecsElapsed()) / 1e6; };
  while (!dlg.isEnabled()) Pump();

  // The window thread's lateness, sampled every 5 ms from the choice of the folder on.
  std::vector<double> lateness;
  double lastTick = -1;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const double t = now();
    if (lastTick >= 0) {
      lateness.push_back(std::max(0.0, t - lastTick - 5.0));
      if (lateness.back() > 100) std::printf("late by %.0f ms at %.0f ms\n", lateness.back(), t);
    }
    lastTick = t;
  });

  PaintWatch paints(clock);
  view.viewport()->installEventFilter(&paints);
  double firstScreen = -1;
  std::pair<int, int> firstRange;

  // The same timer on the idle window first: what the machine itself adds.
  ticker.start(5);
  const double idleUntil = now() + 1000;
  while (now() < idleUntil) Pump();
  std::vector<double> idle;
  idle.swap(lateness);
  paints.Arm();
  const double chosen = now();
  if (!dlg.folderTree()->SelectPath(folder)) view.ShowFolder(folder);
  const double listed = now();
  while (paints.painted() < 0) Pump();
  const double placeholdersShown = paints.painted();
  // The range is reported once the layout has run.
  while (view.VisibleRange().second < 0 && view.table().size() > 0)
    Pump();
  firstRange = view.VisibleRange();
  while (!AllMade(view, firstRange)) Pump();
  firstScreen = now();

  // Scrolling and clicking while the loader goes on.
  std::vector<double> scrollPaint, screenReady, clickAnswered;
  for (int step = 0; step < steps; ++step) {
    const double due = now() + 100;
    while (now() < due) Pump();
    const QPointF at(view.viewport()->width() / 2.0, view.viewport()->height() / 2.0);
    paints.Arm();
    const double sent = now();
    QApplication::postEvent(view.viewport(),
                            new QWheelEvent(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
                                            Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false));
    while (paints.painted() < 0) Pump();
    scrollPaint.push_back(paints.painted() - sent);
    const auto range = view.VisibleRange();
    while (!AllMade(view, range) && now() - sent < 5000) Pump();
    screenReady.push_back(now() - sent);

    // An item wholly in view: the middle one.
    const int target = (range.first + range.second) / 2;
    const QPoint item = view.visualRect(view.table().index(target)).center();
    const double clicked = now();
    QApplication::postEvent(view.viewport(), new QMouseEvent(QEvent::MouseButtonPress, item, view.viewport()->mapToGlobal(item),
                                                             Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QApplication::postEvent(view.viewport(), new QMouseEvent(QEvent::MouseButtonRelease, item, view.viewport()->mapToGlobal(item),
                                                             Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    while (view.SelectedIndices() != std::vector<int>{target} && now() - clicked < 5000)
      Pump();
    clickAnswered.push_back(now() - clicked);
  }
  while (view.LoaderRunning()) Pump();
  const double windowMade = now();
  const long afterScrollingKiB = StatusKiB("VmRSS:");
  // To the end and back, as the End and Home keys do.
  double endMade = -1, backMade = -1;
  for (bool toEnd : {true, false}) {
    const double start = now();
    if (toEnd) view.scrollToBottom();
    else view.scrollToTop();
    while (view.VisibleRange().second < 0 || (toEnd ? view.VisibleRange().second != view.table().size() - 1
                                                    : view.VisibleRange().first != 0))
      Pump();
    while (view.LoaderRunning() || !AllMade(view, view.VisibleRange())) Pump();
    (toEnd ? endMade : backMade) = now() - start;
  }
  ticker.stop();

  std::printf("items: %d\n", view.table().size());
  std::printf("listing (tree select + list + loader start): %.1f ms\n", listed - chosen);
  std::printf("placeholders painted: %.1f ms after the choice\n", placeholdersShown - chosen);
  std::printf("first screen (items %d..%d) made: %.1f ms after the choice\n", firstRange.first, firstRange.second,
              firstScreen - chosen);
  std::printf("scroll steps: %zu; wheel to repaint: median %.1f ms, max %.1f ms\n", scrollPaint.size(),
              Percentile(scrollPaint, 0.5), Percentile(scrollPaint, 1.0));
  std::printf("wheel to every thumbnail in view made: median %.1f ms, max %.1f ms\n", Percentile(screenReady, 0.5),
              Percentile(screenReady, 1.0));
  std::printf("click to selection: median %.1f ms, max %.1f ms\n", Percentile(clickAnswered, 0.5),
              Percentile(clickAnswered, 1.0));
  std::printf("idle window thread lateness (5 ms timer, %zu samples): median %.1f ms, 99%% %.1f ms, max %.1f ms\n",
              idle.size(), Percentile(idle, 0.5), Percentile(idle, 0.99), Percentile(idle, 1.0));
  std::printf("window thread lateness (5 ms timer, %zu samples): median %.1f ms, 99%% %.1f ms, max %.1f ms\n",
              lateness.size(), Percentile(lateness, 0.5), Percentile(lateness, 0.99), Percentile(lateness, 1.0));
  std::printf("scrolled window made: %.1f ms after the choice\n", windowMade - chosen);
  std::printf("jump to the end: window made in %.1f ms; back to the top: %.1f ms\n", endMade, backMade);
  std::printf("pictures kept: %d of %d\n", view.table().PictureCount(), view.table().size());
  std::printf("resident memory: %.1f MiB after scrolling, %.1f MiB at the end\n", afterScrollingKiB / 1024.0,
              StatusKiB("VmRSS:") / 1024.0);
  std::printf("peak resident memory: %.1f MiB\n", StatusKiB("VmHWM:") / 1024.0);
  dlg.reject();
  return 0;
}
