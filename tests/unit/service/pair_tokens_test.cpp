/*
 * Exercises one-time tokens: issue ties a token to a binding string and a time, and redeem accepts
 * it for that same string, before its lifetime has run out, and once. The caller passes the time
 * in, so the tests move it by arithmetic from one fixed start and do not sleep. Tokens are built
 * afresh for each test or case, because a redeem changes what the next one returns.
 */
#include "service/pair_tokens.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace {

using service::MaxPairTokens;
using service::PairTokenLifetime;
using service::PairTokens;
using Clock = PairTokens::Clock;

const Clock::time_point start{std::chrono::hours(1)};

TEST(PairTokens, AreThirtyTwoLowerCaseHexDigitsAndNeverRepeat) {
  PairTokens tokens;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = tokens.issue("sites", start);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_TRUE(seen.insert(token).second) << token;
  }
}

TEST(PairTokens, RedeemOnceForTheirBindingWithinTheirLifetime) {
  const struct {
    const char* name;
    const char* redeemedFor;
    Clock::duration after;
    bool accepted;
  } cases[] = {
      {"at once", "https://app.example", {}, true},
      {"a moment before it expires", "https://app.example", PairTokenLifetime - std::chrono::nanoseconds(1), true},
      {"as it expires", "https://app.example", PairTokenLifetime, false},
      {"long after", "https://app.example", std::chrono::hours(24), false},
      {"another site", "https://evil.example", {}, false},
      {"another page", "sites", {}, false},
      {"a prefix of its binding", "https://app.exampl", {}, false},
      {"its binding and more", "https://app.example:1", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairTokens tokens;
    const std::string token = tokens.issue("https://app.example", start);
    EXPECT_EQ(tokens.redeem(token, c.redeemedFor, start + c.after), c.accepted);
    // Used up whatever the outcome: a second try fails even where the
    // first would have succeeded.
    EXPECT_FALSE(tokens.redeem(token, "https://app.example", start));
  }
}

TEST(PairTokens, RefuseWhatWasNeverIssued) {
  PairTokens tokens;
  const std::string token = tokens.issue("sites", start);
  // A token without any letter is its own upper case, and would be accepted. The list of guesses
  // then takes changed in its place.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = token;
  // Swaps the last digit for another valid one, so the guess differs from the token in value and
  // not in form.
  changed.back() = changed.back() == '0' ? '1' : '0';
  for (const std::string& guess : {std::string(), token.substr(0, 31), token + "0", changed,
                                   std::string(32, '0'), upper == token ? changed : upper}) {
    SCOPED_TRACE(guess);
    EXPECT_FALSE(tokens.redeem(guess, "sites", start));
  }
  // None of the guesses used up the token.
  EXPECT_TRUE(tokens.redeem(token, "sites", start));
}

TEST(PairTokens, KeepTheNewestWhenTooManyAreOutstanding) {
  PairTokens tokens;
  std::vector<std::string> issued;
  for (std::size_t i = 0; i < MaxPairTokens + 3; ++i) issued.push_back(tokens.issue("sites", start));
  // All share one issue time, so the order of issue decides: the tokens at 0, 1 and 2 gave way to
  // the last three.
  for (std::size_t i = 0; i < issued.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tokens.redeem(issued[i], "sites", start), i >= 3);
  }
}

TEST(PairTokens, ExpiredOnesMakeRoomBeforeLiveOnesAreDropped) {
  PairTokens tokens;
  // Issued first but stamped latest. Dropping by order of issue would lose this token, while
  // dropping the expired ones leaves it with MaxPairTokens - 1 later ones, which just fills the
  // limit.
  const std::string live = tokens.issue("sites", start + PairTokenLifetime);
  for (std::size_t i = 0; i + 1 < MaxPairTokens; ++i) (void)tokens.issue("sites", start);
  // These come once the earlier ones have all expired but the first.
  for (std::size_t i = 0; i + 1 < MaxPairTokens; ++i) (void)tokens.issue("sites", start + PairTokenLifetime);
  EXPECT_TRUE(tokens.redeem(live, "sites", start + PairTokenLifetime));
}

}  // namespace
