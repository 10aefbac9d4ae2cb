// JSON forms of the shared records: the all_data message (members in the order of the records) and the JSON-log
// form of the UPS and controller records (members in alphabetical order, as the JSON logs store them).
// Pure functions of their argument; callers hold the status-model lock only while copying or encoding.
#pragma once

#include <string>

#include "encoding/json_writer.h"
#include "models/global_var.h"

namespace models {

enum class MemberOrder { Record, Alphabetical };

// The compact all_data text of the record; false when a value cannot be encoded (a NaN site id).
bool EncodeAllData(const RespAllData& r, std::string& out);

void WriteMainControllerData(encoding::JsonWriter& w, const MainControllerData& c, MemberOrder order);
void WriteUPSDataInfo(encoding::JsonWriter& w, const UPSDataInfo& u, MemberOrder order);
void WriteNVRData(encoding::JsonWriter& w, const NVRData& n);

}  // namespace models
