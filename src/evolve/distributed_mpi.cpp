// Distributed scoring over MPI. Every message is a byte string of
// score_messages.h; every send and receive is non-blocking and polled against
// a deadline, because Open MPI reports nothing about a peer that died: a
// blocking call on it would wait forever.
#include <mpi.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "evolve/distributed.h"
#include "evolve/score_messages.h"
#include "engine/pool.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace q {

namespace {

enum Tag : int { kSettings = 1, kWork = 2, kResult = 3, kPing = 4, kStop = 5, kHello = 6 };

// How often a rank looks at its peers' process ids, and the pause of a poll
// loop that found nothing to do.
constexpr double kLivenessEvery = 0.1;
constexpr auto kIdlePause = std::chrono::milliseconds(2);
// The longest wait for leaving the MPI job.
constexpr auto kFinalizeLimit = std::chrono::seconds(10);
// The wait limit is at least this many times the slowest batch seen.
constexpr double kSlowFactor = 4.0;

// What every rank tells the others when the job starts.
struct Hello {
  char host[MPI_MAX_PROCESSOR_NAME + 1];
  uint64_t pid;
  uint64_t threads;
};

struct Peer {
  std::string host;
  uint64_t pid = 0;
  uint64_t threads = 1;
};

// A whole message taken off the wire, or the sign that its sender went away
// while it was arriving.
struct Message {
  int source = 0;
  int tag = 0;
  std::string bytes;
  bool complete = true;
};

double seconds_between(MonoTime a, MonoTime b) { return std::chrono::duration<double>(b - a).count(); }

// Polls a request until it completes (true), or until still_waiting() says the
// peer is gone or too late (false; the request is then cancelled and released).
template <class StillWaiting>
bool wait_request(MPI_Request& req, StillWaiting still_waiting) {
  for (;;) {
    int done = 0;
    if (MPI_Test(&req, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) done = 0;
    if (done) return true;
    if (!still_waiting()) {
      MPI_Cancel(&req);
      MPI_Request_free(&req);
      return false;
    }
    std::this_thread::sleep_for(kIdlePause);
  }
}

// Starts sending bytes; the send is complete when the request completes.
std::optional<MPI_Request> start_send(const std::string& bytes, int dest, int tag) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  MPI_Request req;
  if (MPI_Isend(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, dest, tag, MPI_COMM_WORLD, &req) !=
      MPI_SUCCESS)
    return std::nullopt;
  return req;
}

// A message from source (MPI_ANY_SOURCE: anyone) when one has arrived, taken
// whole while still_waiting(sender) holds; none when nothing is waiting.
template <class StillWaiting>
std::optional<Message> try_receive(int source, int tag, StillWaiting still_waiting) {
  int flag = 0;
  MPI_Message handle;
  MPI_Status status;
  if (MPI_Improbe(source, tag, MPI_COMM_WORLD, &flag, &handle, &status) != MPI_SUCCESS || !flag) return std::nullopt;
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  Message m;
  m.source = status.MPI_SOURCE;
  m.tag = status.MPI_TAG;
  m.bytes.resize(static_cast<size_t>(std::max(count, 0)));
  MPI_Request req;
  if (MPI_Imrecv(m.bytes.data(), count, MPI_BYTE, &handle, &req) != MPI_SUCCESS) {
    m.complete = false;
    return m;
  }
  m.complete = wait_request(req, [&] { return still_waiting(m.source); });
  return m;
}

// A small message sent without waiting for it to arrive (a stop or a ping):
// it fits the eager buffers, so it never stalls on a dead peer.
void post(int dest, int tag) {
  MPI_Request req;
  if (MPI_Isend(nullptr, 0, MPI_BYTE, dest, tag, MPI_COMM_WORLD, &req) == MPI_SUCCESS) MPI_Request_free(&req);
}

}  // namespace

// The leader's view of one helper.
struct HelperSlot {
  bool lost = false;
  bool busy = false;
  std::vector<uint64_t> batch;  // population indices it is scoring
  MonoTime sent_at{};
  MonoTime last_contact{};
};

struct DistributedJob::State {
  int rank = 0;
  int size = 1;
  double timeout = DEFAULT_RANK_TIMEOUT;
  std::vector<Peer> peers;  // by rank
  // Helpers the leader did not hear from at start-up (within the wait limit):
  // never used, never waited for.
  std::vector<bool> absent;
  // The slowest batch seen so far, in seconds per individual.
  double slowest_per_individual = 0.0;
  std::unique_ptr<GenerationScorer> scorer;
  std::function<void(const std::string&)> note;
  bool leader_lost = false;  // helper: the leader is gone or silent
  bool finished = false;

  // The wait limit for a batch of n individuals.
  double limit(size_t n) const {
    return std::max(timeout, kSlowFactor * slowest_per_individual * static_cast<double>(std::max<size_t>(n, 1)));
  }
  // Whether the process of rank r is known to be gone: only answerable for a
  // rank on this machine.
  bool gone(int r) const {
    return peers[r].host == peers[rank].host && peers[r].pid != 0 && !process_alive(peers[r].pid);
  }
};

namespace {

class LeaderScorer final : public GenerationScorer {
 public:
  LeaderScorer(DistributedJob::State& job, std::function<void(const std::string&)> note)
      : job_(job), note_(std::move(note)), helpers_(static_cast<size_t>(job.size)) {
    helpers_[0].lost = true;  // the leader itself is no helper
    const MonoTime now = monotonic_now();
    for (auto& h : helpers_) h.last_contact = now;
    for (int r = 1; r < job_.size; ++r) {
      if (!job_.absent[static_cast<size_t>(r)]) continue;
      helpers_[static_cast<size_t>(r)].lost = true;
      note_(fmt::format("第 {} 号进程启动时 {:.0f} 秒内没有应答，本次搜索不用它", r, job_.timeout));
    }
  }

  // Helpers that were dropped for not answering and may still be running
  // (perhaps stuck, even stopped).
  std::vector<int> maybe_running() const {
    std::vector<int> ranks;
    for (int r = 1; r < job_.size; ++r)
      if (helpers_[r].lost && !job_.absent[static_cast<size_t>(r)] && !job_.gone(r)) ranks.push_back(r);
    return ranks;
  }

  // What the leader spent on messages: "MPI 通信：..." with the bytes each
  // way and the time spent encoding, sending, receiving and decoding, as a
  // share of the time the generations took to score.
  std::string traffic() const {
    return fmt::format("MPI 通信：{} 代共发出 {:.1f} KiB、收到 {:.1f} KiB；0 号进程收发用时 {:.3f} 秒，占评分时间 {:.2f}%",
                       generations_, static_cast<double>(bytes_out_) / 1024.0,
                       static_cast<double>(bytes_in_) / 1024.0, comm_seconds_,
                       score_seconds_ > 0 ? 100.0 * comm_seconds_ / score_seconds_ : 0.0);
  }

  bool all_lost() const {
    return job_.size > 1 && std::all_of(helpers_.begin(), helpers_.end(), [](const HelperSlot& h) { return h.lost; });
  }

  Result<std::vector<ScoredIndividual>> score(std::span<const Genome> population, const FitnessRun& run,
                                              float reference) override {
    // A job of one rank scores here, like a single process.
    if (job_.size == 1) return first_error_or_all(score_side_by_side(population, run, reference));
    const MonoTime scoring_start = monotonic_now();
    ++generations_;
    const size_t n = population.size();
    std::vector<std::optional<WorkResult>> got(n);
    std::deque<uint64_t> queue;
    for (uint64_t i = 0; i < n; ++i) queue.push_back(i);
    // The settings go out once, and again whenever they change.
    if (!all_lost()) {
      std::string settings = encode_settings(run, reference);
      if (settings != sent_settings_) send_settings(std::move(settings));
    }

    size_t done = 0;
    MonoTime last_check = monotonic_now();
    while (done < n) {
      hand_out(population, run, queue);
      if (live_helpers() == 0) break;

      bool progressed = false;
      for (;;) {
        const MonoTime t0 = monotonic_now();
        auto m = try_receive(MPI_ANY_SOURCE, kResult, [&](int r) { return still_answering(r); });
        if (!m) break;
        progressed = true;
        bytes_in_ += m->bytes.size();
        done += take_answer(*m, got, queue);
        comm_seconds_ += seconds_between(t0, monotonic_now());
      }

      const MonoTime now = monotonic_now();
      if (seconds_between(last_check, now) >= kLivenessEvery) {
        last_check = now;
        check_helpers(now, queue);
        keep_idle_helpers_waiting(now);
      }
      if (!progressed) std::this_thread::sleep_for(kIdlePause);
    }

    // No helper left: the leader scores what remains itself.
    if (done < n) {
      std::vector<uint64_t> rest(queue.begin(), queue.end());
      std::sort(rest.begin(), rest.end());
      note_(fmt::format("其余进程都已失联，本代余下的 {} 个个体由 0 号进程评分", rest.size()));
      std::vector<Genome> genomes;
      for (uint64_t i : rest) genomes.push_back(population[i]);
      auto local = score_side_by_side(genomes, run, reference);
      for (size_t k = 0; k < rest.size(); ++k) {
        WorkResult r;
        r.index = rest[k];
        if (k >= local.size()) {
          r.error = "unscored after an earlier error";  // never reported: an earlier index holds the error
        } else if (!local[k]) {
          r.error = local[k].error();
        } else {
          r.genome = std::move(local[k]->genome);
          r.cpu_fallback = local[k]->cpu_fallback;
          r.seconds = local[k]->seconds;
        }
        got[rest[k]] = std::move(r);
      }
    }

    std::vector<Result<ScoredIndividual>> ordered;
    ordered.reserve(n);
    for (auto& r : got) {
      if (r->error) {
        ordered.push_back(err(std::move(*r->error)));
        continue;
      }
      ScoredIndividual s;
      s.genome = std::move(r->genome);
      s.cpu_fallback = r->cpu_fallback;
      s.seconds = r->seconds;
      ordered.push_back(std::move(s));
    }
    score_seconds_ += seconds_between(scoring_start, monotonic_now());
    return first_error_or_all(std::move(ordered));
  }

 private:
  size_t live_helpers() const {
    return static_cast<size_t>(std::count_if(helpers_.begin(), helpers_.end(), [](const HelperSlot& h) { return !h.lost; }));
  }

  // How many individuals helper r scores at once: one per worker on the CPU.
  size_t capacity(int r, const FitnessRun& run) const {
    return scoring_on_cpu(run) ? std::max<uint64_t>(job_.peers[r].threads, 1) : 1;
  }

  // Sends bytes to helper r within the wait limit; false (and r dropped) when
  // they could not be delivered.
  bool send_to(int r, const std::string& bytes, int tag, size_t individuals) {
    const MonoTime t0 = monotonic_now();
    bytes_out_ += bytes.size();
    struct Timed {
      double& total;
      MonoTime t0;
      ~Timed() { total += seconds_between(t0, monotonic_now()); }
    } timed{comm_seconds_, t0};
    auto req = start_send(bytes, r, tag);
    if (!req) {
      drop(r, "无法发送消息");
      return false;
    }
    const MonoTime start = monotonic_now();
    const double limit = job_.limit(individuals);
    const bool sent = wait_request(*req, [&] { return seconds_between(start, monotonic_now()) < limit && !job_.gone(r); });
    if (!sent) drop(r, job_.gone(r) ? "已退出" : fmt::format("{:.0f} 秒内没有接收消息", limit));
    return sent;
  }

  void send_settings(std::string bytes) {
    sent_settings_ = std::move(bytes);
    for (int r = 1; r < job_.size; ++r) {
      if (helpers_[r].lost) continue;
      if (send_to(r, sent_settings_, kSettings, 1)) helpers_[r].last_contact = monotonic_now();
    }
  }

  // Gives each free helper its next batch from the front of the queue.
  void hand_out(std::span<const Genome> population, const FitnessRun& run, std::deque<uint64_t>& queue) {
    for (int r = 1; r < job_.size && !queue.empty(); ++r) {
      HelperSlot& h = helpers_[r];
      if (h.lost || h.busy) continue;
      const size_t k = std::min(capacity(r, run), queue.size());
      std::vector<uint64_t> batch(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
      // In ascending order, so that an error stops a helper only before later individuals.
      std::sort(batch.begin(), batch.end());
      std::vector<WorkItem> items;
      for (uint64_t i : batch) items.push_back(WorkItem{i, population[i]});
      h.batch = batch;
      h.busy = true;
      h.sent_at = monotonic_now();
      const MonoTime t0 = monotonic_now();
      std::string bytes = encode_work(items);
      comm_seconds_ += seconds_between(t0, monotonic_now());
      if (!send_to(r, bytes, kWork, batch.size())) requeue(r, queue);
    }
  }

  // Records a helper's answer; the number of individuals it completed.
  size_t take_answer(const Message& m, std::vector<std::optional<WorkResult>>& got, std::deque<uint64_t>& queue) {
    const int r = m.source;
    if (r <= 0 || r >= job_.size) return 0;
    HelperSlot& h = helpers_[r];
    // The late answer of a dropped helper: its individuals were given to others.
    if (h.lost || !h.busy) return 0;
    if (!m.complete) {
      drop(r, job_.gone(r) ? "已退出" : "回复中断");
      requeue(r, queue);
      return 0;
    }
    auto results = decode_results(m.bytes);
    bool matches = results && results->size() == h.batch.size();
    for (size_t k = 0; matches && k < h.batch.size(); ++k) matches = (*results)[k].index == h.batch[k];
    if (!matches) {
      drop(r, "回复已损坏");
      requeue(r, queue);
      return 0;
    }
    const MonoTime now = monotonic_now();
    job_.slowest_per_individual = std::max(job_.slowest_per_individual,
                                           seconds_between(h.sent_at, now) / static_cast<double>(h.batch.size()));
    for (auto& res : *results) got[res.index] = std::move(res);
    const size_t n = h.batch.size();
    h.batch.clear();
    h.busy = false;
    h.last_contact = now;
    return n;
  }

  // Whether helper r may still finish the answer it is sending.
  bool still_answering(int r) const {
    if (r <= 0 || r >= job_.size) return false;
    const HelperSlot& h = helpers_[r];
    // Only a helper with work out may send an answer; a dropped one's late
    // answer is not waited for.
    return !h.lost && h.busy && !job_.gone(r) &&
           seconds_between(h.sent_at, monotonic_now()) <= job_.limit(h.batch.size());
  }

  // Drops helpers that have exited or run past their wait limit.
  void check_helpers(MonoTime now, std::deque<uint64_t>& queue) {
    for (int r = 1; r < job_.size; ++r) {
      HelperSlot& h = helpers_[r];
      if (h.lost) continue;
      if (job_.gone(r)) {
        drop(r, "已退出");
      } else if (h.busy && seconds_between(h.sent_at, now) > job_.limit(h.batch.size())) {
        drop(r, fmt::format("{:.0f} 秒内没有回复", job_.limit(h.batch.size())));
      } else {
        continue;
      }
      requeue(r, queue);
    }
  }

  // An idle helper waits for its next batch only so long: a ping now and then
  // tells it the leader is still there.
  void keep_idle_helpers_waiting(MonoTime now) {
    const double every = std::min(job_.timeout / 4.0, 5.0);
    for (int r = 1; r < job_.size; ++r) {
      HelperSlot& h = helpers_[r];
      if (h.lost || h.busy || seconds_between(h.last_contact, now) < every) continue;
      post(r, kPing);
      h.last_contact = now;
    }
  }

  void drop(int r, const std::string& why) {
    HelperSlot& h = helpers_[r];
    if (h.lost) return;
    h.lost = true;
    // Should it wake up, it stops instead of waiting for work.
    post(r, kStop);
    note_(fmt::format("第 {} 号进程{}，不再使用；它未完成的个体重新评分", r, why));
  }

  // Puts a dropped helper's unfinished individuals back at the front of the queue.
  void requeue(int r, std::deque<uint64_t>& queue) {
    HelperSlot& h = helpers_[r];
    queue.insert(queue.begin(), h.batch.begin(), h.batch.end());
    h.batch.clear();
    h.busy = false;
  }

  DistributedJob::State& job_;
  std::function<void(const std::string&)> note_;
  std::vector<HelperSlot> helpers_;  // by rank; rank 0 is always "lost"
  std::string sent_settings_;  // the settings the helpers hold (empty: none sent yet)
  uint64_t generations_ = 0;
  uint64_t bytes_out_ = 0;
  uint64_t bytes_in_ = 0;
  double comm_seconds_ = 0.0;   // encoding, sending, receiving and decoding
  double score_seconds_ = 0.0;  // the generations' scoring, start to end
};

}  // namespace

DistributedJob::DistributedJob(std::unique_ptr<State> state) : state_(std::move(state)) {}

DistributedJob::~DistributedJob() { (void)finish(1); }

int DistributedJob::finish(int status) {
  State& job = *state_;
  if (job.finished) return status;
  job.finished = true;
  // A helper that lost its leader cannot know that leaving together would end.
  if (job.leader_lost) return status;
  if (job.rank == 0) {
    for (int r = 1; r < job.size; ++r) post(r, kStop);
    std::vector<int> stuck;
    if (job.scorer) {
      const auto& scorer = static_cast<const LeaderScorer&>(*job.scorer);
      if (job.note && job.size > 1) job.note(scorer.traffic());
      // A dropped helper that was only slow leaves once it sees the stop.
      const MonoTime start = monotonic_now();
      while (!(stuck = scorer.maybe_running()).empty() && seconds_between(start, monotonic_now()) < 2.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Leaving the job waits for every rank, and a stuck one would never come.
    // The job is over and helpers write nothing, so a stuck helper on this
    // machine is ended; one elsewhere only MPI can end, with the whole job.
    // Every file has been written by now; the exit status stays the run's.
    for (int r : stuck) {
      if (job.peers[r].host != job.peers[0].host) continue;
      if (job.note) job.note(fmt::format("第 {} 号进程仍未退出，已将其结束", r));
      (void)end_process(job.peers[r].pid);
    }
    const MonoTime start = monotonic_now();
    while (!stuck.empty() && seconds_between(start, monotonic_now()) < 5.0) {
      std::erase_if(stuck, [&](int r) { return job.gone(r); });
      if (!stuck.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!stuck.empty()) {
      if (job.note) job.note(fmt::format("第 {} 号进程仍未退出，由 MPI 结束整个作业", stuck.front()));
      MPI_Abort(MPI_COMM_WORLD, status);
    }
  }
  job.scorer.reset();
  // Leaving waits for the messages still on their way and, in MPI's closing
  // exchange, for every rank of the job: a rank that died never comes, and
  // the exchange would wait for it for good. After the finalize limit, and
  // never later than the wait limit, the process ends without MPI, with what
  // it printed flushed.
  const auto limit = std::min<std::chrono::duration<double>>(kFinalizeLimit, std::chrono::duration<double>(job.timeout));
  std::thread([status, limit] {
    std::this_thread::sleep_for(limit);
    std::fflush(nullptr);
    std::_Exit(status);
  }).detach();
  MPI_Finalize();
  return status;
}

namespace {

std::string hello_bytes(const Hello& h) { return std::string(reinterpret_cast<const char*>(&h), sizeof h); }

Peer peer_of(std::string_view bytes) {
  Hello h{};
  std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
  h.host[MPI_MAX_PROCESSOR_NAME] = '\0';
  return Peer{h.host, h.pid, h.threads};
}

// The start-up exchange, polled against the wait limit like every other
// message (a blocking collective would wait forever for a rank that died
// while starting): every helper sends the leader its hello; the leader waits
// for them up to the limit, drops those it did not hear from, and sends each
// helper it heard the table of all hellos (an absent rank's entry is empty).
// A helper that gets no table within twice the limit leaves: the leader may
// spend the whole limit waiting for a rank that died before it answers, and a
// helper that gave up at the same moment would leave a job that goes on.
Result<void> meet(DistributedJob::State& job, const Hello& mine) {
  const size_t n = static_cast<size_t>(job.size);
  job.peers.assign(n, Peer{});
  job.absent.assign(n, false);
  job.peers[static_cast<size_t>(job.rank)] = peer_of(hello_bytes(mine));
  MonoTime start = monotonic_now();
  const auto within = [&](int = 0) { return seconds_between(start, monotonic_now()) < job.timeout; };
  if (job.rank != 0) {
    auto req = start_send(hello_bytes(mine), 0, kHello);
    if (!req || !wait_request(*req, within))
      return err(fmt::format("第 {} 号进程 {:.0f} 秒内没能向 0 号进程报到，退出", job.rank, job.timeout));
    const auto answered_within = [&](int = 0) {
      return seconds_between(start, monotonic_now()) < 2 * job.timeout;
    };
    for (;;) {
      auto m = try_receive(0, kHello, answered_within);
      if (m && m->complete && m->bytes.size() == n * sizeof(Hello)) {
        for (size_t r = 0; r < n; ++r) {
          job.peers[r] = peer_of(std::string_view(m->bytes).substr(r * sizeof(Hello), sizeof(Hello)));
          job.absent[r] = job.peers[r].pid == 0;
        }
        return {};
      }
      if (!answered_within())
        return err(fmt::format("第 {} 号进程 {:.0f} 秒内没有收到 0 号进程的启动回复，退出", job.rank, 2 * job.timeout));
      if (!m) std::this_thread::sleep_for(kIdlePause);
    }
  }
  std::vector<bool> heard(n, false);
  heard[0] = true;
  size_t waiting = n - 1;
  while (waiting > 0 && within()) {
    auto m = try_receive(MPI_ANY_SOURCE, kHello, within);
    if (!m) {
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    const size_t r = static_cast<size_t>(m->source);
    if (!m->complete || r >= n || heard[r] || m->bytes.size() != sizeof(Hello)) continue;
    job.peers[r] = peer_of(m->bytes);
    heard[r] = true;
    --waiting;
  }
  std::string table;
  for (size_t r = 0; r < n; ++r) {
    job.absent[r] = !heard[r];
    Hello h{};
    if (heard[r]) {
      std::memcpy(h.host, job.peers[r].host.data(), std::min(job.peers[r].host.size(), sizeof h.host - 1));
      h.pid = job.peers[r].pid;
      h.threads = job.peers[r].threads;
    }
    table += hello_bytes(h);
  }
  start = monotonic_now();
  for (size_t r = 1; r < n; ++r) {
    if (job.absent[r]) continue;
    auto req = start_send(table, static_cast<int>(r), kHello);
    // A helper that died after its hello is dropped here or, at the latest,
    // by the first generation's liveness checks.
    if (!req || !wait_request(*req, within)) job.absent[r] = true;
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<DistributedJob>> DistributedJob::join(double timeout_seconds,
                                                             const std::function<void(const std::string&)>& stuck) {
  int provided = 0;
  // MPI's start-up waits for every rank and cannot be polled: a rank that
  // died while starting would keep the others in it for good. A watchdog
  // ends the process once the wait limit has passed.
  auto started = std::make_shared<std::atomic<bool>>(false);
  std::thread([started, timeout_seconds, stuck] {
    const MonoTime begin = monotonic_now();
    while (!started->load()) {
      if (seconds_between(begin, monotonic_now()) >= timeout_seconds) {
        if (stuck) stuck(fmt::format("MPI 启动 {:.0f} 秒内没有完成（有进程在启动时退出了？），退出", timeout_seconds));
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
  const int init = MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
  started->store(true);
  if (init != MPI_SUCCESS) return err("MPI 无法启动");
  // Errors are answered by the caller (a peer that died is a dropped helper),
  // not by ending the job.
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  auto state = std::make_unique<State>();
  state->timeout = timeout_seconds;
  MPI_Comm_rank(MPI_COMM_WORLD, &state->rank);
  MPI_Comm_size(MPI_COMM_WORLD, &state->size);

  Hello mine{};
  int len = 0;
  MPI_Get_processor_name(mine.host, &len);
  mine.host[std::clamp(len, 0, MPI_MAX_PROCESSOR_NAME)] = '\0';
  mine.pid = process_id();
  mine.threads = pool_threads();
  if (auto met = meet(*state, mine); !met) return err(met.error());
  return std::unique_ptr<DistributedJob>(new DistributedJob(std::move(state)));
}

int DistributedJob::rank() const { return state_->rank; }
int DistributedJob::ranks() const { return state_->size; }

GenerationScorer& DistributedJob::scorer(std::function<void(const std::string&)> note) {
  if (!state_->scorer) {
    state_->note = note;
    state_->scorer = std::make_unique<LeaderScorer>(*state_, std::move(note));
  }
  return *state_->scorer;
}

bool DistributedJob::helpers_lost() const {
  return state_->scorer && static_cast<const LeaderScorer&>(*state_->scorer).all_lost();
}

Result<void> DistributedJob::serve(const std::function<GpuAccess(bool)>& gpu_for) {
  State& job = *state_;
  MonoTime last_heard = monotonic_now();
  MonoTime last_check = last_heard;
  bool leader_gone = false;
  // Whether to go on waiting for the leader: it must be alive and have been
  // heard from within the wait limit.
  auto leader_there = [&](int = 0) {
    const MonoTime now = monotonic_now();
    if (seconds_between(last_check, now) >= kLivenessEvery) {
      last_check = now;
      if (job.gone(0)) leader_gone = true;
    }
    return !leader_gone && seconds_between(last_heard, now) < job.limit(1);
  };
  auto fail = [&](const std::string& why) -> Result<void> {
    job.leader_lost = true;
    return err(fmt::format("第 {} 号进程{}，退出", job.rank, why));
  };
  auto lost_leader = [&] {
    return fail(leader_gone ? "发现 0 号进程已退出"
                            : fmt::format("{:.0f} 秒内没有收到 0 号进程的消息", job.limit(1)));
  };

  std::optional<ScoringSettings> settings;
  FitnessRun run;
  for (;;) {
    auto m = try_receive(0, MPI_ANY_TAG, leader_there);
    if (!m) {
      if (!leader_there()) return lost_leader();
      std::this_thread::sleep_for(kIdlePause);
      continue;
    }
    if (!m->complete) return lost_leader();
    last_heard = monotonic_now();
    switch (m->tag) {
      case kStop:
        return {};
      case kPing:
        continue;
      case kSettings: {
        auto s = decode_settings(m->bytes);
        if (!s) return fail(fmt::format("收到的评分设置已损坏（{}）", s.error()));
        settings = std::move(*s);
        run = settings->run(gpu_for(settings->use_gpu));
        continue;
      }
      case kWork: {
        if (!settings) return fail("在评分设置之前收到了个体");
        auto items = decode_work(m->bytes);
        if (!items) return fail(fmt::format("收到的个体已损坏（{}）", items.error()));
        std::vector<Genome> genomes;
        for (const WorkItem& item : *items) genomes.push_back(item.genome);
        const MonoTime start = monotonic_now();
        auto scored = score_side_by_side(genomes, run, settings->reference);
        std::vector<WorkResult> results(items->size());
        for (size_t k = 0; k < items->size(); ++k) {
          results[k].index = (*items)[k].index;
          if (k >= scored.size()) {
            results[k].error = "unscored after an earlier error";  // an earlier index holds the error
          } else if (!scored[k]) {
            results[k].error = scored[k].error();
          } else {
            results[k].genome = std::move(scored[k]->genome);
            results[k].cpu_fallback = scored[k]->cpu_fallback;
            results[k].seconds = scored[k]->seconds;
          }
        }
        const MonoTime end = monotonic_now();
        job.slowest_per_individual = std::max(
            job.slowest_per_individual, seconds_between(start, end) / static_cast<double>(std::max<size_t>(items->size(), 1)));
        auto req = start_send(encode_results(results), 0, kResult);
        if (!req) return fail("无法发送评分结果");
        last_heard = end;
        if (!wait_request(*req, [&] { return leader_there(); })) return lost_leader();
        last_heard = monotonic_now();
        continue;
      }
      default:
        return fail("收到未知消息");
    }
  }
}

}  // namespace q
