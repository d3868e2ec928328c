#include "vellum/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace vellum {
namespace {

// Sets the soft descriptor limit for the life of the object.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

// Directories, workers and the caller's own descriptors stay within the limit
// wherever room is left for them, and a high limit takes no worker away.
TEST(DescriptorBudget, DirectoriesAndWorkersFitTheLimit) {
  struct Case {
    rlim_t limit;
    size_t directories;
    size_t workersOf15;
  };
  for (const Case& c :
       {Case{16, 8, 1}, Case{24, 8, 2}, Case{40, 10, 7}, Case{64, 16, 13}, Case{1024, 256, 15}}) {
    SoftDescriptorLimit limit(c.limit);
    ASSERT_TRUE(limit.ok()) << c.limit;
    EXPECT_EQ(DirectoryBudget(), c.directories) << c.limit;
    EXPECT_EQ(WorkersForDescriptors(15), c.workersOf15) << c.limit;
    EXPECT_EQ(WorkersForDescriptors(1), 1u) << c.limit;
    if (c.limit >= 40) {
      EXPECT_LE(c.directories + 8 + 3 * c.workersOf15, c.limit) << c.limit;
    }
  }
}

}  // namespace
}  // namespace vellum
