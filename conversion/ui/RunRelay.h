// The engine's RunObserver for windows: every call, made on a run's thread, becomes a
// signal of this object, which lives on the user-interface thread. Receivers there get
// the signals queued, so a worker never waits for the window and the window never waits
// for a worker.
//
// The relay must outlive the run that reports to it (the engine's destructor waits for
// its runs, so owning both with the relay declared first is enough). Every signal names
// its run: a window drops what a run it no longer shows still says.
#pragma once

#include <QMetaType>
#include <QObject>

#include "conversion/ConversionRun.h"

Q_DECLARE_METATYPE(conversion::EngineState)
Q_DECLARE_METATYPE(conversion::RunItem)
Q_DECLARE_METATYPE(conversion::FileResult)
Q_DECLARE_METATYPE(conversion::RunSummary)

class CRunRelay : public QObject, public conversion::RunObserver {
  Q_OBJECT

 public:
  explicit CRunRelay(QObject* parent = nullptr);

  void StateChanged(conversion::RunId id, conversion::EngineState state) override { emit stateChanged(id, state); }
  void ProgressRange(conversion::RunId id, int upper) override { emit progressRange(id, upper); }
  void ProgressPos(conversion::RunId id, int pos) override { emit progressPos(id, pos); }
  void ItemStarted(conversion::RunId id, const conversion::RunItem& item) override { emit itemStarted(id, item); }
  void FileDone(conversion::RunId id, const conversion::FileResult& result) override { emit fileDone(id, result); }
  void RunEnded(conversion::RunId id, const conversion::RunSummary& summary) override { emit runEnded(id, summary); }

 signals:
  void stateChanged(quint64 run, conversion::EngineState state);
  void progressRange(quint64 run, int upper);
  void progressPos(quint64 run, int pos);
  void itemStarted(quint64 run, const conversion::RunItem& item);
  void fileDone(quint64 run, const conversion::FileResult& result);
  void runEnded(quint64 run, const conversion::RunSummary& summary);
};
