// Facility numbers of the administration server's event-log messages.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINFACILITIES_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINFACILITIES_H

namespace kvr_admin_facility {

constexpr int kEntryFacility = 257;
constexpr int kServerFacility = 258;
constexpr int kAdaptorFacility = 263;
constexpr int kAdminFacility = 267;
constexpr int kVHostFacility = 269;

}  // namespace kvr_admin_facility

#endif
