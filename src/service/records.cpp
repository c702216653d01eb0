/*
 * Writes accounts and past meetings toward the interface through json::write_value over their
 * field lists.
 */
#include "service/records.hpp"

namespace service {

json::OrderedJson account_json(const Account& account) {
    return json::write_value(account);
}

json::OrderedJson past_meeting_json(const PastMeeting& meeting) {
    return json::write_value(meeting);
}

json::OrderedJson past_meetings_json(const std::vector<PastMeeting>& meetings) {
    return json::write_value(meetings);
}

}  // namespace service
