// The event log in time order, written as soon as the run allows.
#include "sim/record/event_stream.h"

#include <stdexcept>

#include "sim/scenario/time_text.h"

namespace sim::record {

EventStream::EventStream(OutputSink& sink, int64_t wall_clock_start_s)
    : sink_(sink), wall_start_s_(wall_clock_start_s), filter_(sink.log_level()) {}

std::string EventStream::line(TimeUs at, const Json& body) const {
  Json j{{"t_us", at},
         {"time", format_elapsed(at)},
         {"wall", format_date_time(wall_start_s_ + static_cast<int64_t>(at / 1000000),
                                   static_cast<uint32_t>(at % 1000000))}};
  const auto dump = [](const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  // Nearly always the body's keys are its own: the line is the time's keys followed by the
  // body's, so the body is written as it stands rather than copied into the line first.
  if (body.is_object() && !body.empty() && !body.contains("t_us") && !body.contains("time") &&
      !body.contains("wall")) {
    std::string text = dump(j);
    text.back() = ',';
    const std::string rest = dump(body);
    text.append(rest, 1, std::string::npos);
    text += '\n';
    return text;
  }
  for (auto it = body.begin(); it != body.end(); ++it) j[it.key()] = it.value();
  return dump(j) + '\n';
}

void EventStream::add(TimeUs at, Json body, EventPhase phase) {
  if (at < safe_) {
    throw std::logic_error("event log: an event at " + format_elapsed(at) +
                           " came after the log was written up to " + format_elapsed(safe_));
  }
  const Key key{at, phase, coming_[static_cast<size_t>(phase)]++};
  held_.emplace(key, Held{std::move(body), SIZE_MAX});
}

size_t EventStream::add_revisable(TimeUs at, Json body) {
  add(at, std::move(body));
  const Key key{at, EventPhase::kRun, coming_[static_cast<size_t>(EventPhase::kRun)] - 1};
  held_.at(key).revisable = revisable_.size();
  revisable_.push_back({at, key, false, 0, 0});
  return revisable_.size() - 1;
}

void EventStream::revise(size_t id, Json body) {
  Revisable& r = revisable_.at(id);
  if (!r.written) {
    held_.at(r.key).body = std::move(body);
    return;
  }
  const std::string text = line(r.at, body);
  sink_.replace(ReportFile::kEvents, r.offset, r.size, text);
  // Lines written after it moved with it.
  for (Revisable& other : revisable_) {
    if (other.written && other.offset > r.offset) other.offset += text.size() - r.size;
  }
  bytes_ += text.size() - r.size;
  r.size = text.size();
}

bool EventStream::kept(const Held& h) {
  // A revisable event is never routine: its place in the file is needed to revise it.
  return h.revisable != SIZE_MAX || filter_.keeps(h.body);
}

void EventStream::write_before(TimeUs safe) {
  while (!held_.empty() && std::get<0>(held_.begin()->first) < safe) {
    const auto first = held_.begin();
    const TimeUs at = std::get<0>(first->first);
    const Held h = std::move(first->second);
    held_.erase(first);
    if (kept(h)) {
      std::string text = line(at, h.body);
      sink_.append(ReportFile::kEvents, text);
      if (h.revisable != SIZE_MAX) {
        Revisable& r = revisable_[h.revisable];
        r.written = true;
        r.offset = bytes_;
        r.size = text.size();
      }
      bytes_ += text.size();
    }
    if (listener_) listener_(at, h.body);
  }
  if (safe > safe_) safe_ = safe;
}

void RunRecord::add(TimeUs at, Json body) {
  events->add(at, std::move(body));
}

void RunRecord::add(TimeUs at, Json body, EventPhase phase) {
  events->add(at, std::move(body), phase);
}

}  // namespace sim::record
