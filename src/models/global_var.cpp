// The process-wide status model.
#include "models/global_var.h"

namespace models {

StatusModel& State() {
  static StatusModel* model = new StatusModel();  // never freed: tasks may still read it at exit
  return *model;
}

}  // namespace models
