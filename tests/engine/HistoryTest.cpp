#include <gmock/gmock.h>

#include <fstream>

#include "engine/History.h"
#include "platform/Error.h"
#include "platform/host/PosixFileManager.h"
#include "support/ManualClock.h"
#include "support/TarnProcess.h"
#include "support/TempDirectory.h"

namespace tarn::test {
namespace {

using State = HistoryEntry::State;
using Kind = RunOutcome::Kind;
using std::chrono::hours;
using testing::HasSubstr;
using testing::Not;

class HistoryTest : public testing::Test {
 protected:
  History open() { return History(files_, clock_, place_.path()); }

  static DownloadRequest request(const std::string& name) {
    return {
        .url = "https://user:pass@host:81/" + name + "?ticket=open-sesame#there",
        .album = "Trips",
        .filename = name,
        .skipAudioFix = true,
        .transfer = {
            .headers = {"X-Ticket: open-sesame"}, .cookies = "c", .referer = "r", .bytesPerSecond = 1, .retries = 2}};
  }
  RunOutcome failure(int64_t id) const {
    return RunOutcome::failed(id, RunOutcome::Where::transfer, std::make_exception_ptr(Error("E", -1, "it is gone")));
  }
  bool holds(const std::string& text) const { return contentOf(file_).find(text) != std::string::npos; }

  TempDirectory place_;
  const Path file_ = place_ / "history.sqlite";
  const Path aside_ = place_ / "history.sqlite.damaged";
  PosixFileManager files_{place_.path()};
  ManualClock clock_;
};

TEST_F(HistoryTest, OfManyTheNewestAreKeptAndAllThatHaveNotEnded) {
  {
    auto table = HistoryTable::openOrMake(file_);
    SQLiteTransaction transaction(table.database());
    for (int64_t id = 1; id <= 1050; ++id) {
      table.add({.id = id, .started = clock_.now()}, "");
      clock_.advance(std::chrono::seconds(1));
      if (id % 350 != 0) table.end({.id = id, .state = State::failed, .ended = clock_.now()});
    }
    transaction.commit();
  }
  History history = open();
  history.began(2000, request("new.mp4"));
  const auto entries = history.entries();
  EXPECT_EQ(entries.size(), 1000U + 4);
  EXPECT_EQ(entries.front().id, 2000);
  EXPECT_EQ(entries.back().id, 48) << "of 1,047 that have ended the oldest 47 go";
  for (const int64_t id : {350, 700, 1050}) EXPECT_EQ(history.entry(id)->state, State::pending);
  EXPECT_EQ(history.entries(7).size(), 7U);
}

TEST_F(HistoryTest, ARequestIsKeptForARetryAndNoLonger) {
  enum class Until { failed, saved, cleared, old };
  for (const Until until : {Until::failed, Until::saved, Until::cleared, Until::old}) {
    SCOPED_TRACE(static_cast<int>(until));
    History history = open();
    history.began(1, request("a.mp4"));
    EXPECT_TRUE(holds("open-sesame"));
    history.ended(failure(1));
    const auto entry = history.entry(1);
    EXPECT_EQ(entry->state, State::failed);
    EXPECT_EQ(history.request(1), request("a.mp4"));
    const std::string told = jsonOf(*entry).json();
    EXPECT_THAT(told, HasSubstr("https://host:81/a.mp4\""));
    for (const char* secret : {"user", "pass", "ticket", "sesame", "there"}) EXPECT_THAT(told, Not(HasSubstr(secret)));
    if (until == Until::failed) continue;
    if (until == Until::saved) history.ended({.id = 1, .kind = Kind::saved, .assetId = "A", .size = 5});
    if (until == Until::cleared) history.clear(std::nullopt);
    if (until == Until::old) clock_.advance(History::longest + hours(1));
    EXPECT_EQ(open().request(1), std::nullopt);
    EXPECT_FALSE(holds("open-sesame")) << "nor does the file hold what was deleted";
    EXPECT_EQ(open().entries().size(), until == Until::cleared ? 0U : 1U);
    for (const HistoryEntry& left : open().entries()) EXPECT_FALSE(left.mayTryAgain);
  }
  EXPECT_EQ(std::filesystem::status(file_).permissions(), std::filesystem::perms(0600));
}

TEST_F(HistoryTest, AnEndIsTheTruthWhateverComesAfterIt) {
  const RunOutcome saved{.id = 1, .kind = Kind::saved, .assetId = "A", .size = 5, .filename = "by the server.mp4"};
  const RunOutcome cancelled{.id = 1, .kind = Kind::cancelled};
  const RunOutcome failed = failure(1);
  const std::tuple<const char*, std::vector<RunOutcome>, State> rows[] = {
      {"a cancel that came while it was saved", {cancelled, saved}, State::saved},
      {"the transfer that a cancel ended", {cancelled, failed}, State::cancelled},
      {"a clean-up", {failed, cancelled}, State::failed},
      {"a clean-up of a saved one", {saved, cancelled}, State::saved},
      {"a second save after a kill", {saved, failed}, State::saved},
      {"a second try after a kill", {failed, saved}, State::saved},
  };
  for (const auto& [name, outcomes, state] : rows) {
    SCOPED_TRACE(name);
    History history = open();
    history.began(1, request("a.mp4"));
    for (const RunOutcome& outcome : outcomes) history.ended(outcome);
    EXPECT_EQ(history.entry(1)->state, state);
    EXPECT_EQ(history.entry(1)->assetId.has_value(), state == State::saved);
    EXPECT_EQ(history.entry(1)->filename, state == State::saved ? "by the server.mp4" : "a.mp4");
    history.clear(1);
    EXPECT_FALSE(history.entry(1));
  }
}

TEST_F(HistoryTest, AfterAStartWhatTheEngineDoesNotKnowHasFailed) {
  History history = open();
  for (const int64_t id : {1, 2, 3, 4, 5}) history.began(id, request("a.mp4"));
  history.ended({.id = 4, .kind = Kind::cancelled});
  history.ended({.id = 5, .kind = Kind::cancelled});
  history.settle({.underWay = {{1, request("a.mp4")}, {4, request("a.mp4")}, {9, request("old.mp4")}}, .saved = {2}});
  // A kill undid the cancelling of the fourth.
  const std::pair<int64_t, State> rows[] = {
      {1, State::pending}, {2, State::saved}, {3, State::failed}, {4, State::pending}, {5, State::cancelled}};
  for (const auto& [id, state] : rows) EXPECT_EQ(history.entry(id)->state, state) << id;
  EXPECT_NE(history.entry(3)->reason.find("the engine ended before"), std::string::npos);
  EXPECT_TRUE(history.entry(3)->mayTryAgain);
  EXPECT_EQ(history.request(9), request("old.mp4")) << "of an older version, which kept no history";
}

TEST_F(HistoryTest, WhatAnOlderVersionNotedIsReadAndTakenOver) {
  {
    auto table = HistoryTable::openOrMake(file_);
    table.add({.id = 1, .filename = "a.mp4", .album = "Trips", .url = "http://host/a.mp4", .started = clock_.now()},
              "");
    table.end({.id = 1, .state = State::failed, .ended = clock_.now(), .reason = "gone"});
    table.database().execute("ALTER TABLE downloads DROP COLUMN is_refused");
    table.database().execute("PRAGMA user_version = 1");
  }
  const auto check = [](const std::vector<HistoryEntry>& entries, const std::string& reason, bool isRefused) {
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].filename, "a.mp4");
    EXPECT_EQ(entries[0].reason, reason);
    EXPECT_EQ(entries[0].isRefused, isRefused);
    EXPECT_EQ(jsonOf(historyEntryOf(jsonOf(entries[0]))).json(), jsonOf(entries[0]).json());
  };
  const std::string before = contentOf(file_);
  check(History::read(place_.path()), "gone", false);
  EXPECT_EQ(contentOf(file_), before) << "who only reads changes nothing";
  History history = open();
  EXPECT_EQ(history.problem(), std::nullopt);
  check(history.entries(), "gone", false);
  history.began(1, request("a.mp4"));
  RunOutcome refused = failure(1);
  refused.isRefused = true;
  history.ended(refused);
  check(open().entries(), "it is gone", true);
  check(History::read(place_.path()), "it is gone", true);
}

TEST_F(HistoryTest, ADamagedFileIsPutAsideAndToldAndStopsNothing) {
  {
    auto table = HistoryTable::openOrMake(file_);
    SQLiteTransaction transaction(table.database());
    for (int64_t id = 1; id <= 300; ++id) table.add({.id = id, .started = clock_.now()}, std::string(300, 'r'));
    transaction.commit();
  }
  const std::string whole = contentOf(file_);
  std::string overwritten = whole;
  for (size_t i = 8192; i < overwritten.size(); ++i) overwritten[i] = static_cast<char>(i * 7);
  for (const std::string& content : {std::string(5000, 'x'), whole.substr(0, whole.size() / 2), overwritten}) {
    std::ofstream(file_, std::ios::binary) << content;
    std::ofstream(file_.string() + "-journal") << "of the damaged one";
    History history = open();
    EXPECT_THAT(history.problem().value_or(""), HasSubstr(aside_.string()));
    EXPECT_TRUE(contentOf(aside_) == content);
    history.began(7, request("b.mp4"));
    EXPECT_EQ(history.entries().size(), 1U);
    EXPECT_EQ(open().problem(), std::nullopt);
  }
  History open = this->open();
  std::ofstream(file_, std::ios::binary) << std::string(20000, 'y');
  open.began(8, request("c.mp4"));
  EXPECT_TRUE(open.entry(8)) << "it is noticed at work too";
  open.clear(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(aside_)) << "what was put aside held requests";

  std::filesystem::remove(file_);
  std::filesystem::create_directory(file_);
  History none = this->open();
  none.began(9, request("d.mp4"));
  EXPECT_TRUE(none.problem());
  EXPECT_FALSE(none.clear(std::nullopt)) << "it says so if it cannot";
  EXPECT_TRUE(none.entries().empty());
  EXPECT_TRUE(std::filesystem::is_directory(file_)) << "what is no history is left alone";
}

}  // namespace
}  // namespace tarn::test
