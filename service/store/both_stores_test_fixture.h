// A store test run once on SQLite (in memory), once on a fresh database of the throw-away
// PostgreSQL cluster the tests share and, for the suites that list it, once more on such a
// database through pgbouncer in transaction mode (the parameter: "sqlite", "postgres" or
// "pgbouncer"); skipped, with the reason, where the cluster or pgbouncer cannot be started.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "service/store/store.h"
#include "tests/support/pgbouncer.h"
#include "tests/support/postgres_cluster.h"

namespace service {

class BothStoresTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!isPostgres()) {
      ASSERT_EQ(openStore(store, ":memory:", OpenMode::readWrite), "");
      return;
    }
    testsupport::PostgresCluster& cluster = testsupport::sharedPostgresCluster();
    if (!cluster.ok()) GTEST_SKIP() << "no PostgreSQL cluster: " << cluster.error();
    std::string uri;
    if (GetParam() == "pgbouncer") {
      testsupport::PgBouncer& bouncer = testsupport::sharedPgBouncer();
      if (!bouncer.ok()) GTEST_SKIP() << "no pgbouncer: " << bouncer.error();
      const std::string name = cluster.newDatabase();
      ASSERT_NE(name, "");
      uri = bouncer.uri(name);
    } else {
      uri = cluster.createDatabase();
      ASSERT_NE(uri, "");
    }
    StoreSettings settings;
    settings.password = cluster.password();
    ASSERT_EQ(openStore(store, uri, OpenMode::readWrite, settings), "");
  }
  bool isPostgres() const { return GetParam() != "sqlite"; }
  // Stores `m` as of a fixed time; its id.
  std::int64_t add(const Memory& m) {
    const InsertResult r = insertMemory(store, m, "2025-03-01T09:30:00.000Z");
    EXPECT_EQ(r.error.message, "");
    return r.id;
  }

  Store store;
};

}  // namespace service
