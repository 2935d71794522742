#include "conversion/ui/RunRelay.h"

CRunRelay::CRunRelay(QObject* parent) : QObject(parent) {
  // Queued arguments are copied through the meta-type system.
  qRegisterMetaType<conversion::EngineState>();
  qRegisterMetaType<conversion::RunItem>();
  qRegisterMetaType<conversion::FileResult>();
  qRegisterMetaType<conversion::RunSummary>();
}
