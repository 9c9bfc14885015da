// The free space downloads and unpacking leave on their disk.
#include "platform/files/space.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(DiskReserve, FivePercentOrAQuarterGibibyteWhicheverIsLess) {
    constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
    const struct {
        std::uint64_t size, reserve;
    } cases[] = {{0, 0}, {4 * MiB, 4 * MiB / 20}, {1000 * MiB, 50 * MiB}, {5120 * MiB, 256 * MiB},
                 {std::uint64_t(1) << 40, 256 * MiB}};
    for (const auto& c : cases) EXPECT_EQ(utility::disk_reserve(c.size), c.reserve) << c.size;
}

// What is announced is measured against the room above the reserve of the disk as it is now.
TEST(DiskReserve, AnAnnouncedSizeBeyondTheRoomIsRefusedBeforeAnythingIsWritten) {
    const int fd = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct statvfs st{};
    ASSERT_EQ(::fstatvfs(fd, &st), 0);
    std::uint64_t room = 0;
    ASSERT_FALSE(utility::room_above_reserve(fd, room, "/tmp"));
    const std::uint64_t free = std::uint64_t(st.f_bavail) * st.f_frsize;
    const std::uint64_t reserve = utility::disk_reserve(std::uint64_t(st.f_blocks) * st.f_frsize);
    // Others write to /tmp meanwhile: the figures agree to a few MiB.
    const std::uint64_t expected = free > reserve ? free - reserve : 0;
    EXPECT_LT(room > expected ? room - expected : expected - room, std::uint64_t(64) << 20);
    EXPECT_FALSE(utility::check_free_space(fd, 0, "probe"));
    const auto e = utility::check_free_space(fd, room + (std::uint64_t(256) << 20), "probe");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("probe: not enough free space, ", 0), 0u) << e.text();
    EXPECT_NE(e.text().find(" bytes kept free on the disk"), std::string::npos) << e.text();
    utility::space_guard guard(fd, "probe");
    EXPECT_TRUE(guard.take(room + (std::uint64_t(256) << 20)));
    EXPECT_FALSE(guard.take(0));
    ::close(fd);
    // A pipe is no disk.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    EXPECT_FALSE(utility::check_free_space(pipe[1], std::uint64_t(1) << 62, "pipe"));
    ::close(pipe[0]);
    ::close(pipe[1]);
}

}  // namespace
