// A pane that breaks the GUI include rules, for the include check's own test (never built).
#include "controls/DialogUnits.h"
#include "browser/ConversionListView.h"
#include <app/MainDlg.h>
#  include "../app/AboutDlg.h"
#include "browserlike/Helper.h"
