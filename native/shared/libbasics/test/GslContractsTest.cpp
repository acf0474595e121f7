#include <gsl/gsl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace gslcontractstest {

struct Base {
    virtual ~Base() = default;
    int value = 7;
};
struct Derived : Base {};

int checkedHalf(int n)
{
    Expects(n % 2 == 0);
    return n / 2;
}

TEST(GslContracts, ABrokenContractThrowsInsteadOfEndingTheProcess)
{
    EXPECT_EQ(checkedHalf(4), 2);
    try {
        checkedHalf(3);
        FAIL() << "no exception";
    } catch (const gsl::fail_fast& e) {
        EXPECT_NE(std::string(e.what()).find("Precondition failure at"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(([] { Ensures(false); })(), std::logic_error);
}

TEST(GslContracts, NotNullRefusesNullAndPassesThroughTheRest)
{
    std::shared_ptr<Base> empty;
    EXPECT_THROW(gsl::not_null<std::shared_ptr<Base>>{empty}, gsl::fail_fast);
    Base* nothing = nullptr;
    EXPECT_THROW(gsl::not_null<Base*>{nothing}, gsl::fail_fast);

    auto derived = std::make_shared<Derived>();
    gsl::not_null<std::shared_ptr<Base>> held = derived; // converts, shares ownership
    EXPECT_EQ(held->value, 7);
    EXPECT_EQ((*held).value, 7);
    EXPECT_EQ(derived.use_count(), 2);
    gsl::not_null<std::shared_ptr<Base>> moved = std::move(held);
    EXPECT_NE(held.get(), nullptr) << "moving copies, so the source stays non-null";
    EXPECT_TRUE(moved == held);
    std::shared_ptr<Base> back = moved;
    EXPECT_EQ(back.get(), derived.get());
}

} // namespace gslcontractstest
