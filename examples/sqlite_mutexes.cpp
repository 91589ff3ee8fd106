// SPDX-License-Identifier: Apache-2.0
// SQLite's mutexes, supplied by qzthread.
//
// SQLite takes its mutexes from the methods that sqlite3_config
// (SQLITE_CONFIG_MUTEX) hands it before it starts: here every one is a
// QzLightThread::CriticalSection. SQLite asks for "fast" and recursive
// mutexes, and a recursive one serves for both; its static mutexes are a
// fixed array. Two workloads then run on one database file in a temporary
// folder, on light threads, and the program checks the rows exactly:
// - one connection in serialized mode (SQLITE_OPEN_FULLMUTEX) shared by every
//   thread, each inserting its rows through its own statement;
// - a connection per thread (WAL, with a busy timeout), each thread inserting
//   its rows in transactions of its own.
// It exits 0 when every count and sum is as expected and SQLite went through
// the methods.
#include <qzthread/qzthread.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// One SQLite mutex: SQLite declares the type and leaves its definition to the
// mutex methods.
struct sqlite3_mutex {
  // Recursive, and it knows its holder: IsHeldByCaller answers SQLite's
  // held and not-held asserts with no bookkeeping beside it.
  QzLightThread::CriticalSection section;
};

namespace {

// SQLite's static mutexes, SQLITE_MUTEX_STATIC_MAIN to SQLITE_MUTEX_STATIC_VFS3.
constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kStaticCount = SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1;
sqlite3_mutex gStatic[kStaticCount];

// How often SQLite took one of the mutexes: shows that it used the methods.
std::atomic<long> gEntries{0};

bool IsStatic(const sqlite3_mutex* mutex) {
  return mutex >= &gStatic[0] && mutex < &gStatic[0] + kStaticCount;
}

void Entered() { gEntries.fetch_add(1, std::memory_order_relaxed); }

int MutexInit() { return SQLITE_OK; }
int MutexEnd() { return SQLITE_OK; }

sqlite3_mutex* MutexAlloc(int id) {
  if (id == SQLITE_MUTEX_FAST || id == SQLITE_MUTEX_RECURSIVE) {
    return new (std::nothrow) sqlite3_mutex;
  }
  if (id >= kFirstStatic && id < kFirstStatic + kStaticCount) return &gStatic[id - kFirstStatic];
  return nullptr;
}

void MutexFree(sqlite3_mutex* mutex) {
  if (!IsStatic(mutex)) delete mutex;
}

// Enter and Leave are SQLite's lock and unlock, in separate calls: the lock
// annotations cannot follow them.
void MutexEnter(sqlite3_mutex* mutex) QZ_NO_THREAD_SAFETY_ANALYSIS {
  mutex->section.Enter();
  Entered();
}

int MutexTry(sqlite3_mutex* mutex) QZ_NO_THREAD_SAFETY_ANALYSIS {
  if (!mutex->section.TryEnter()) return SQLITE_BUSY;
  Entered();
  return SQLITE_OK;
}

void MutexLeave(sqlite3_mutex* mutex) QZ_NO_THREAD_SAFETY_ANALYSIS { mutex->section.Exit(); }

// SQLite's debugging asserts: a null mutex counts as both held and not held.
int MutexHeld(sqlite3_mutex* mutex) { return mutex == nullptr || mutex->section.IsHeldByCaller(); }
int MutexNotheld(sqlite3_mutex* mutex) {
  return mutex == nullptr || !mutex->section.IsHeldByCaller();
}

const sqlite3_mutex_methods kMethods = {MutexInit, MutexEnd,   MutexAlloc, MutexFree,   MutexEnter,
                                        MutexTry,  MutexLeave, MutexHeld,  MutexNotheld};

// --- The workloads ---------------------------------------------------------------------

constexpr int kThreads = 4;
constexpr int kRowsPerThread = 1000;
constexpr int kRowsPerTransaction = 20;

std::atomic<bool> gFailed{false};

void Fail(const std::string& what, sqlite3* db) {
  std::fprintf(stderr, "sqlite_mutexes: %s: %s\n", what.c_str(), db ? sqlite3_errmsg(db) : "");
  gFailed.store(true);
}

bool Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  Fail(sql, db);
  return false;
}

sqlite3* Open(const std::string& path, int threading) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | threading,
                      nullptr) != SQLITE_OK) {
    Fail("open " + path, db);
    sqlite3_close(db);
    return nullptr;
  }
  // Writers queue for the file's write lock rather than fail at once; no
  // sync to the disk, since the file is thrown away.
  sqlite3_busy_timeout(db, 30000);
  if (!Exec(db, "PRAGMA synchronous = OFF")) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// The value of row `row` of thread `thread`: every row distinct, so a lost or
// doubled row shows in the sum.
sqlite3_int64 ValueOf(int thread, int row) { return sqlite3_int64{thread} * 100000 + row; }

// Inserts the thread's rows into `table` through its own statement; with
// `perTransaction`, in transactions of that many rows.
void InsertRows(sqlite3* db, const std::string& table, int thread, int perTransaction) {
  sqlite3_stmt* insert = nullptr;
  const std::string sql = "INSERT INTO " + table + "(thread, value) VALUES(?1, ?2)";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) {
    Fail(sql, db);
    return;
  }
  for (int row = 0; row < kRowsPerThread && !gFailed.load(); ++row) {
    if (perTransaction > 0 && row % perTransaction == 0 && !Exec(db, "BEGIN IMMEDIATE")) break;
    sqlite3_bind_int(insert, 1, thread);
    sqlite3_bind_int64(insert, 2, ValueOf(thread, row));
    if (sqlite3_step(insert) != SQLITE_DONE) Fail(sql, db);
    sqlite3_reset(insert);
    if (perTransaction > 0 && (row + 1) % perTransaction == 0 && !Exec(db, "COMMIT")) break;
  }
  sqlite3_finalize(insert);
}

// One row of integers from `sql`, or -1 for each column on failure.
std::vector<sqlite3_int64> Query(sqlite3* db, const std::string& sql, int columns) {
  std::vector<sqlite3_int64> values(static_cast<std::size_t>(columns), -1);
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) != SQLITE_OK) {
    Fail(sql, db);
    return values;
  }
  if (sqlite3_step(query) == SQLITE_ROW) {
    for (int column = 0; column < columns; ++column) {
      values[static_cast<std::size_t>(column)] = sqlite3_column_int64(query, column);
    }
  } else {
    Fail(sql, db);
  }
  sqlite3_finalize(query);
  return values;
}

// Checks the rows of `table`: each thread's count and sum, and the totals.
bool CheckRows(sqlite3* db, const std::string& table) {
  sqlite3_int64 expectedTotal = 0;
  bool right = true;
  for (int thread = 0; thread < kThreads; ++thread) {
    sqlite3_int64 expected = 0;
    for (int row = 0; row < kRowsPerThread; ++row) expected += ValueOf(thread, row);
    expectedTotal += expected;
    const auto got = Query(
        db,
        "SELECT COUNT(*), SUM(value) FROM " + table + " WHERE thread = " + std::to_string(thread),
        2);
    if (got[0] != kRowsPerThread || got[1] != expected) {
      std::fprintf(stderr, "%s, thread %d: %lld rows summing to %lld, expected %d and %lld\n",
                   table.c_str(), thread, static_cast<long long>(got[0]),
                   static_cast<long long>(got[1]), kRowsPerThread,
                   static_cast<long long>(expected));
      right = false;
    }
  }
  const auto total = Query(db, "SELECT COUNT(*), SUM(value) FROM " + table, 2);
  right =
      right && total[0] == sqlite3_int64{kThreads} * kRowsPerThread && total[1] == expectedTotal;
  std::printf("%s: %lld rows, sum %lld: %s\n", table.c_str(), static_cast<long long>(total[0]),
              static_cast<long long>(total[1]), right ? "as expected" : "WRONG");
  return right;
}

// Runs `body(thread)` on kThreads light threads and waits for them all.
template <typename Body>
void OnThreads(Body body) {
  std::vector<std::unique_ptr<QzFunctionThread>> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.push_back(std::make_unique<QzFunctionThread>([body, thread] { body(thread); }));
  }
  for (auto& thread : threads) {
    if (!thread->Start()) Fail("a light thread did not start", nullptr);
  }
  for (auto& thread : threads) thread->WaitDone();
}

// Every thread on one connection in serialized mode.
bool SharedConnection(const std::string& path) {
  sqlite3* db = Open(path, SQLITE_OPEN_FULLMUTEX);
  if (db == nullptr) return false;
  bool right = Exec(db, "CREATE TABLE shared_rows(thread INTEGER, value INTEGER)");
  if (right) {
    OnThreads([db](int thread) { InsertRows(db, "shared_rows", thread, 0); });
    right = !gFailed.load() && CheckRows(db, "shared_rows");
  }
  sqlite3_close(db);
  return right;
}

// A connection per thread, to the same file.
bool ConnectionPerThread(const std::string& path) {
  sqlite3* db = Open(path, SQLITE_OPEN_FULLMUTEX);
  if (db == nullptr) return false;
  bool right = Exec(db, "CREATE TABLE own_rows(thread INTEGER, value INTEGER)");
  if (right) {
    OnThreads([&path](int thread) {
      sqlite3* own = Open(path, SQLITE_OPEN_NOMUTEX);
      if (own == nullptr) return;
      InsertRows(own, "own_rows", thread, kRowsPerTransaction);
      sqlite3_close(own);
    });
    right = !gFailed.load() && CheckRows(db, "own_rows");
  }
  sqlite3_close(db);
  return right;
}

// The methods as SQLite's own calls reach them, on the static mutex that SQLite
// keeps for the application: the same object at each Alloc, recursive, held by
// its holder only, busy for another thread's Try.
bool MethodsServeSqlite() {
  sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1);
  bool right = IsStatic(mutex) && mutex == sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_APP1);
  right = right && kMethods.xMutexNotheld(mutex) && !kMethods.xMutexHeld(mutex);
  sqlite3_mutex_enter(mutex);
  sqlite3_mutex_enter(mutex);
  right = right && kMethods.xMutexHeld(mutex);
  std::atomic<bool> elsewhere{false};
  QzFunctionThread other([&] {
    elsewhere.store(kMethods.xMutexNotheld(mutex) && sqlite3_mutex_try(mutex) == SQLITE_BUSY);
  });
  right = right && other.Start();
  other.WaitDone();
  sqlite3_mutex_leave(mutex);
  right = right && elsewhere.load() && kMethods.xMutexHeld(mutex);
  sqlite3_mutex_leave(mutex);
  right = right && kMethods.xMutexNotheld(mutex);
  std::printf("the mutex methods: %s\n", right ? "as expected" : "WRONG");
  return right;
}

// A new folder under the system's temporary one, removed with its files.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    do {
      mPath = base / ("qzthread-sqlite-" + std::to_string(random()));
    } while (!std::filesystem::create_directory(mPath));
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  std::string File(const char* name) const { return (mPath / name).string(); }

 private:
  std::filesystem::path mPath;
};

}  // namespace

int main() {
  if (sqlite3_threadsafe() == 0) {
    std::fprintf(stderr, "sqlite_mutexes: this SQLite is built without mutexes\n");
    return 1;
  }
  // Before SQLite starts: it keeps the methods it finds at its start.
  if (sqlite3_config(SQLITE_CONFIG_MUTEX, &kMethods) != SQLITE_OK ||
      sqlite3_initialize() != SQLITE_OK) {
    std::fprintf(stderr, "sqlite_mutexes: SQLite refused the mutex methods\n");
    return 1;
  }
  bool right = MethodsServeSqlite();
  {
    TemporaryFolder folder;
    const std::string path = folder.File("rows.db");
    sqlite3* db = Open(path, SQLITE_OPEN_FULLMUTEX);
    // WAL (kept in the file): readers beside the writer.
    right = right && db != nullptr && Exec(db, "PRAGMA journal_mode = WAL");
    sqlite3_close(db);
    right = right && SharedConnection(path);
    right = right && ConnectionPerThread(path);
  }
  sqlite3_shutdown();
  const long entries = gEntries.load();
  std::printf("SQLite took qzthread's mutexes %ld times\n", entries);
  return right && !gFailed.load() && entries > 0 ? 0 : 1;
}
