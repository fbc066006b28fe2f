// The live run's state for the console's pages, and the operator's writes waiting for it.
#include "sim/console/console_model.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/scenario/scenario_writer.h"

namespace sim::console {

namespace {

using Json = nlohmann::json;

// State of one live run, shared between the run's thread and the web server's threads under one
// mutex. Pages queue pin writes and actions; at a slice boundary hand_over() empties the queue
// into the run and keeps what it accepted, so that saved_scenario() can replay it. on_live() then
// takes in the figures, chart points and cycles, and publish() raises a version that wakes waiting
// pages. message() gives each page the current state, plus the chart points and terminal lines its
// cursor lacks. on_last() closes the queue and on_end() marks the run over.
Json number_or_null(double x) {
  return std::isfinite(x) ? Json(x) : Json(nullptr);
}

}  // namespace

ThinnedSeries::ThinnedSeries(size_t columns, size_t cap) : cols_(columns), cap_(cap) {}

void ThinnedSeries::add(const std::vector<double>& row) {
  // Counts every row offered, kept or not; the first is always kept.
  if (offered_++ % stride_ != 0) return;
  // A short row is filled with NaN so that the columns stay equally long.
  for (size_t i = 0; i < cols_.size(); ++i) cols_[i].push_back(i < row.size() ? row[i] : NAN);
  if (size() <= cap_) return;
  // With a cap of 4, the fifth row triggers this: offers 0 to 4 shrink to 0, 2 and 4, the stride
  // becomes 2, and the next row kept is offer 6.
  for (std::vector<double>& col : cols_) {
    size_t kept = 0;
    for (size_t i = 0; i < col.size(); i += 2) col[kept++] = col[i];
    col.resize(kept);
  }
  // The points kept are those offered at multiples of the new stride.
  stride_ *= 2;
  // Indexes a page remembers no longer fit the columns; the new epoch makes series_json() send
  // them again from the start.
  ++epoch_;
}

std::string ThinnedSeries::json_from(size_t from) const {
  Json cols = Json::array();
  for (const std::vector<double>& col : cols_) {
    Json c = Json::array();
    for (size_t i = from; i < col.size(); ++i) c.push_back(number_or_null(col[i]));
    cols.push_back(std::move(c));
  }
  return cols.dump();
}

void CycleSpans::state(double t_s, const std::string& state) {
  const bool open = !spans_.empty() && std::isnan(spans_.back().until);
  const bool in_cycle =
      state == "Priming" || state == "Sampling" || state == "Purging" || state == "Reporting";
  // The previous state must be Idle, so a run first seen in Purging opens no span, and moving from
  // Priming to Sampling stays within one.
  if (!open && in_cycle && last_ == "Idle") {
    spans_.push_back({t_s, NAN});
    ++begun_;
    ++changes_;
    // Dropping the oldest leaves begun_ alone, which keeps the numbering in json() right.
    if (spans_.size() > cap_) spans_.pop_front();
  } else if (open && (state == "Idle" || state == "Error" || state == "Initialize")) {
    spans_.back().until = t_s;
    ++changes_;
  }
  last_ = state;
}

void SampleRequest::asked(double t_s, const std::string& state, uint64_t cycles_begun) {
  // A new request replaces the previous one, whatever became of it.
  state_ = State::kWaiting;
  at_s_ = t_s;
  asked_in_ = state;
  begun_at_ = cycles_begun;
}

void SampleRequest::seen(const std::string& state, uint64_t cycles_begun) {
  if (state_ != State::kWaiting) return;
  // Tested before the Idle case, so a cycle that began since the request counts even if the device
  // is idle again. A request made in Idle or Error stays waiting until a cycle begins.
  if (cycles_begun > begun_at_) {
    state_ = State::kTaken;
  } else if (state == "Idle" && asked_in_ != "Idle" && asked_in_ != "Error") {
    // Idle again with no cycle begun: the report of the cycle it came during cleared it.
    state_ = State::kCleared;
  }
}

Json SampleRequest::json() const {
  if (state_ == State::kNone) return nullptr;
  const char* s = state_ == State::kWaiting ? "waiting"
                  : state_ == State::kTaken ? "taken"
                                            : "cleared";
  return Json{{"state", s}, {"at_s", at_s_}, {"asked_in", asked_in_}};
}

std::string CycleSpans::json() const {
  Json spans = Json::array();
  for (const Span& s : spans_) spans.push_back(Json::array({s.from, number_or_null(s.until)}));
  // With 503 cycles begun and 500 kept, the first kept is number 4; with none begun it is 1.
  return Json{{"first", begun_ - spans_.size() + 1}, {"spans", spans}}.dump();
}

// Without a scenario the limits are those of an empty one, and saved_scenario() refuses.
ConsoleModel::ConsoleModel(run::SpeedPacer& pacer, std::string scenario_name,
                           const scenario::Scenario* scenario)
    : pacer_(pacer),
      scenario_(std::move(scenario_name)),
      scenario_run_(scenario),
      room_(scenario::room_left(scenario != nullptr ? *scenario : scenario::Scenario{})) {}

namespace {

const Refusal kEnded{409, "the run has ended: nothing more reaches it"};

}  // namespace

std::optional<Refusal> ConsoleModel::write_pin(const PinWrite& w) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return kEnded;
  // Past the most a scenario may hold, the run could not be saved as one that replays.
  if (writes_asked_ >= room_.operator_writes) {
    return Refusal{429,
                   "this run takes no more dashboard writes: its saved scenario would hold "
                   "more than " +
                       std::to_string(scenario::kMaxOperatorWrites) +
                       " [[operator]] entries, the most a scenario may give"};
  }
  // Counted when queued, not when the run accepts it, and not given back if the run declines it.
  ++writes_asked_;
  queued_.push_back(w);
  return std::nullopt;
}

std::optional<Refusal> ConsoleModel::set_speed(const run::Speed& s) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return kEnded;
  }
  // The pacer is called without holding mutex_, as message() and end_run() also do, so the two
  // locks are not nested here.
  pacer_.set_speed(s);
  std::lock_guard<std::mutex> lock(mutex_);
  ++version_;  // the pages show the new speed at once, even while paused
  changed_.notify_all();
  return std::nullopt;
}

std::optional<Refusal> ConsoleModel::end_run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return kEnded;
    // Set before the pacer is told, so that the flag is already there when the run stops because
    // of it.
    end_asked_ = true;
  }
  pacer_.end();
  return std::nullopt;
}

std::optional<Refusal> ConsoleModel::act(const scenario::ConsoleAction& a) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return kEnded;
  // As for the writes; one [[console]] entry is kept for the end the page may give the run.
  if (actions_asked_ + 1 >= room_.console_actions) {
    return Refusal{429,
                   "this run takes no more console actions: its saved scenario would hold "
                   "more than " +
                       std::to_string(scenario::kMaxConsoleActions) +
                       " [[console]] entries, its end among them, the most a scenario "
                       "may give"};
  }
  const bool restart = a.kind == scenario::ConsoleActionKind::kRestart;
  // Checked before either counter moves, so a refused restart uses up no action.
  if (restart && restarts_asked_ >= room_.restarts) {
    return Refusal{429,
                   "this run takes no more restarts: its saved scenario would hold more "
                   "than " +
                       std::to_string(scenario::kMaxRestarts) +
                       " restarts, [[restart]] entries and console restarts together"};
  }
  ++actions_asked_;
  restarts_asked_ += restart;
  queued_.push_back(a);
  return std::nullopt;
}

std::variant<std::string, Refusal> ConsoleModel::saved_scenario() {
  if (scenario_run_ == nullptr) return Refusal{404, "this run has no scenario to save"};
  std::vector<scenario::OperatorWrite> writes;
  std::vector<scenario::ConsoleAction> actions;
  {
    // Not amid a hand-over: what the run took is all kept, and the end with it.
    const std::lock_guard<std::mutex> handing(handing_);
    std::lock_guard<std::mutex> lock(mutex_);
    writes = made_writes_;
    actions = made_actions_;
    // The page's "end run" ended the run where it stood, short of its duration.
    if (closed_ && end_asked_ && figures_.stands_at < figures_.duration) {
      scenario::ConsoleAction end;
      end.kind = scenario::ConsoleActionKind::kEnd;
      end.at = figures_.stands_at;
      actions.push_back(end);
    }
  }
  // Works on the copies, after both locks are released, so writing the text holds up neither the
  // run nor the pages.
  return scenario::scenario_as_run(*scenario_run_, writes, actions);
}

bool ConsoleModel::over() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return over_;
}

bool ConsoleModel::wait_newer(const Cursor& c, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The version alone is not enough: set_speed() can raise it before the run has handed over any
  // state. On a timeout the result is false unless the condition holds by then.
  return changed_.wait_for(lock, timeout,
                           [&] { return started_ && (c.fresh || version_ > c.version); });
}

bool ConsoleModel::wait_started(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return started_; });
}

std::string ConsoleModel::series_json(Cursor& c, const std::string& name,
                                      const ThinnedSeries& s) const {
  auto& [epoch, sent] = c.series_seen[name];
  // A page that has 4000 points when the series thins to 2001 sees another epoch, so it gets all
  // 2001 with reset true. Otherwise it gets the points from `sent` on, possibly none.
  const bool reset = c.fresh || epoch != s.epoch() || sent > s.size();
  const size_t from = reset ? 0 : sent;
  epoch = s.epoch();
  sent = s.size();
  return "{\"reset\":" + std::string(reset ? "true" : "false") + ",\"cols\":" + s.json_from(from) +
         "}";
}

std::string ConsoleModel::message(Cursor& c) {
  // Read before mutex_ is taken, so the speed may be slightly newer or older than the figures
  // below.
  const run::SpeedPacer::Status pace = pacer_.status();
  std::lock_guard<std::mutex> lock(mutex_);
  Json run{
      {"scenario", scenario_},      {"t_us", figures_.done}, {"duration_us", figures_.duration},
      {"speed", pace.speed.text()}, {"ending", pace.ending}, {"over", over_}};
  run["console"] = Json{{"intake_dry", figures_.intake_dry},
                        {"dash_down", figures_.dash_down},
                        {"telemetry_down", figures_.telemetry_down},
                        {"names_down", figures_.names_down},
                        {"actions", made_actions_.size()}};
  if (over_) {
    run["exit_code"] = exit_code_;
    run["out"] = out_dir_;
  }
  // A negative charge_percent is sent as null.
  Json device{
      {"state", figures_.state},
      {"depth_cm", figures_.depth_reading_cm},
      {"threshold_cm", figures_.threshold_cm},
      {"pump", figures_.pump},
      {"battery_v", figures_.battery_volts},
      {"charge_percent", figures_.charge_percent < 0 ? Json() : Json(figures_.charge_percent)},
      {"air_bytes", figures_.air_bytes},
      {"signal_strength_raw", figures_.signal_strength_raw},
      {"signal_quality_raw", figures_.signal_quality_raw},
      {"online", figures_.dash_online},
      {"sample_request", sample_request_.json()}};
  Json world{{"depth_cm", figures_.water_depth_cm},
             {"bottle_ml", figures_.bottle_ml},
             {"bottle_capacity_ml", figures_.bottle_capacity_ml}};
  Json pins = Json::object();
  // Pins without a value yet are left out rather than sent empty.
  for (const int p : kShownPins) {
    const auto it = pins_.find(p);
    if (it != pins_.end()) pins[std::to_string(p)] = it->second;
  }
  // Needs c.fresh as it came in, as do the series and cycles below; it is cleared only after them.
  const Json terminal = terminal_.json(c.fresh, c.terminal_seen);

  std::string series = "{\"world\":" + series_json(c, "world", world_);
  for (const auto& [name, s] : telemetry_) series += ",\"" + name + "\":" + series_json(c, name, s);
  series += "}";
  const bool cycles = c.fresh || c.cycles_seen != cycles_.changes();
  c.cycles_seen = cycles_.changes();
  c.fresh = false;
  // Taken under the same lock as the state above, so a later publish has a higher version and
  // wakes this page.
  c.version = version_;
  c.saw_end = over_;
  Json head{
      {"run", run}, {"device", device}, {"world", world}, {"pins", pins}, {"terminal", terminal}};
  // Bytes that are not valid UTF-8 are replaced, where the default handler would throw and the
  // page would get no message.
  std::string text = head.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.pop_back();  // the closing brace: the series follow, already JSON
  // The sampling cycles whenever they changed: a few hundred at most.
  return text + ",\"series\":" + series + (cycles ? ",\"cycles\":" + cycles_.json() : "") + "}";
}

std::string ConsoleModel::older_lines(uint64_t before, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminal_.older(before, count).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ConsoleModel::hand_over(run::LiveRun& run, bool last) {
  // Held to the end, so saved_scenario() cannot run between the run taking a write and its being
  // recorded.
  const std::lock_guard<std::mutex> handing(handing_);
  std::vector<std::variant<PinWrite, scenario::ConsoleAction>> asked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With the queue taken in the same hold of the lock, every write taken before is carried
    // out below and every one after is refused: the run's end and the pages' writes are one
    // order.
    if (last) closed_ = true;
    asked.swap(queued_);
  }
  // Collected locally because the run is called without mutex_; pages can go on queueing and
  // reading meanwhile.
  std::vector<scenario::OperatorWrite> wrote;
  std::vector<scenario::ConsoleAction> acted;
  std::optional<std::pair<double, std::string>> sample_asked;
  for (const auto& a : asked) {
    if (const PinWrite* w = std::get_if<PinWrite>(&a)) {
      if (run.operator_write(w->pin, w->value)) {
        // Read after each write, so the entry carries the time at which the run took it.
        const run::LiveFigures f = run.figures();
        wrote.push_back({f.done, w->pin, w->value, false});
        // If several such writes are queued, the last one replaces the earlier ones.
        if (w->pin == 9 && w->value != "0") {
          sample_asked.emplace(static_cast<double>(f.done) / 1e6, f.state);
        }
      }
    } else if (const auto made = run.act(std::get<scenario::ConsoleAction>(a))) {
      // Records what the run returned, not what was asked.
      acted.push_back(*made);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  made_writes_.insert(made_writes_.end(), wrote.begin(), wrote.end());
  made_actions_.insert(made_actions_.end(), acted.begin(), acted.end());
  if (sample_asked)
    sample_request_.asked(sample_asked->first, sample_asked->second, cycles_.begun());
  // True even if the run declined everything, so the pages still get a prompt update.
  return !asked.empty();
}

void ConsoleModel::on_live(run::LiveRun& run) {
  const bool asked = hand_over(run, false);

  const run::LiveFigures f = run.figures();
  // A run about to stand still (paused, ending, at its end) shows exactly where it stands.
  const run::SpeedPacer::Status pace = pacer_.status();
  const bool standing =
      pace.speed.kind == run::Speed::Kind::kPaused || pace.ending || f.done >= f.duration;
  std::lock_guard<std::mutex> lock(mutex_);
  figures_ = f;
  const double t = static_cast<double>(f.done) / 1e6;
  // Cycles first: seen() compares against the count that this slice may just have raised.
  cycles_.state(t, f.state);
  sample_request_.seen(f.state, cycles_.begun());
  // A reading of exactly 0 becomes NaN, which reaches the page as null instead of a point at zero
  // depth.
  world_.add({t, f.water_depth_cm, f.depth_reading_cm != 0 ? f.depth_reading_cm : NAN,
              f.threshold_cm, f.bottle_ml});
  for (const run::LivePoint& p : run.new_points()) {
    char* end = nullptr;
    // Text with no leading number leaves `end` at the start and is stored as NaN; "12abc" counts
    // as 12.
    const double v = std::strtod(p.value.c_str(), &end);
    auto it = telemetry_.try_emplace(p.variable, 2, kSeriesCap).first;
    it->second.add({static_cast<double>(p.at) / 1e6, end != p.value.c_str() ? v : NAN});
  }
  const auto now = std::chrono::steady_clock::now();
  // The figures and series above are taken at every slice; only pins, terminal and wake-up are
  // held to the publishing interval.
  if (standing || asked || now - last_publish_ >= kPublishEvery) {
    last_publish_ = now;
    pins_ = run.dash_values();
    terminal_.take(run.dash_terminal());
    publish();
  }
}

void ConsoleModel::on_last(run::LiveRun& run) {
  // Comes before the figures are read, so they include the effect of the last queued writes.
  hand_over(run, true);
  const run::LiveFigures f = run.figures();
  std::lock_guard<std::mutex> lock(mutex_);
  figures_ = f;
  pins_ = run.dash_values();
  terminal_.take(run.dash_terminal());
  publish();
}

void ConsoleModel::on_end(int exit_code, const std::string& out_dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Also closes a run that ends without on_last(); pages then get the refusal.
  closed_ = true;
  over_ = true;
  exit_code_ = exit_code;
  out_dir_ = out_dir;
  publish();
}

// The caller must hold mutex_. Setting started_ here also releases pages still waiting when a run
// ends before its first slice.
void ConsoleModel::publish() {
  started_ = true;
  ++version_;
  changed_.notify_all();
}

}  // namespace sim::console
