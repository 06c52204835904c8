// Our Multicall3 on a real anvil node: after InstallMulticall3 the canonical address holds its
// code, and aggregate3 (encoded and decoded by lib/eth's multicall) answers each call with the
// (success, return data) pair that the widely deployed Multicall3 gives: a read that works, a
// target without code, a selector the token lacks, a call that reverts with a message, and a
// whole aggregate that reverts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/eth/abi.hpp"
#include "lib/eth/eth.hpp"
#include "lib/eth/jsonrpc.hpp"
#include "lib/eth/multicall.hpp"
#include "tests/contracts/multicall3.hpp"
#include "tests/support/chain.hpp"

namespace {

using nlohmann::json;

namespace abi = eth::abi;

// A dynamic `bytes` tail: its length word, then the data padded with zeros to whole words.
void appendBytes(eth::Bytes& out, const eth::Bytes& data) {
  abi::Append(out, abi::UintWord(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), (32 - data.size() % 32) % 32, 0);
}

eth::Bytes balanceWord(uint64_t value) {
  const abi::Word w = abi::UintWord(value);
  return eth::Bytes(w.begin(), w.end());
}

// Error(string), as a require with a message reverts.
eth::Bytes errorString(std::string_view message) {
  eth::Bytes out = abi::CallData("Error(string)", {abi::UintWord(32)});
  appendBytes(out, eth::Bytes(message.begin(), message.end()));
  return out;
}

TEST(Multicall3Test, Aggregate3AnswersEachCallAsMulticall3Does) {
  auto anvil = testsupport::Anvil::Start();
  const eth::Address multicall = eth::ParseAddress(testcontracts::kMulticall3Address).value();
  ASSERT_EQ(multicall, eth::kMulticall3);
  const json getCode = json::array({std::string(testcontracts::kMulticall3Address), "latest"});
  ASSERT_EQ(anvil->Rpc("eth_getCode", getCode), "0x");
  anvil->InstallMulticall3();
  EXPECT_EQ(anvil->Rpc("eth_getCode", getCode),
            "0x" + std::string(testcontracts::kMulticall3RuntimeHex));

  const eth::Address token = anvil->DeployToken();
  const eth::Address holder = testsupport::HolderAddress(1);
  anvil->Mint(token, holder, 1234);
  const eth::Bytes burnTooMuch =
      abi::CallData("burn(address,uint256)", {abi::AddressWord(holder), abi::UintWord(5000)});

  struct Case {
    const char* what;
    eth::Call3 call;
    eth::Call3Result want;
  };
  const std::vector<Case> cases = {
      {"balanceOf", {token, false, eth::BalanceOfCallData(holder)}, {true, balanceWord(1234)}},
      {"balanceOf of nobody",
       {token, false, eth::BalanceOfCallData(testsupport::HolderAddress(2))},
       {true, balanceWord(0)}},
      {"target without code",
       {testsupport::HolderAddress(3), true, eth::BalanceOfCallData(holder)},
       {true, {}}},
      {"selector the token lacks", {token, true, abi::CallData("notThere()", {})}, {false, {}}},
      {"revert with a message",
       {token, true, burnTooMuch},
       {false, errorString("burn exceeds balance")}},
  };
  std::vector<eth::Call3> calls;
  for (const Case& c : cases) calls.push_back(c.call);
  const json reply =
      anvil->Rpc(eth::kCall, eth::CallParams(multicall, eth::EncodeAggregate3(calls)));
  const auto got = eth::DecodeAggregate3(eth::DecodeBytes(reply).value(), cases.size());
  ASSERT_TRUE(got) << got.error().Message();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*got)[i].success, cases[i].want.success) << "case " << i << ": " << cases[i].what;
    EXPECT_EQ(eth::Hex((*got)[i].returnData), eth::Hex(cases[i].want.returnData))
        << "case " << i << ": " << cases[i].what;
  }

  // A failing call that may not fail reverts the whole aggregate, with our message.
  calls[3].allowFailure = false;
  try {
    anvil->Rpc(eth::kCall, eth::CallParams(multicall, eth::EncodeAggregate3(calls)));
    ADD_FAILURE() << "aggregate3 did not revert";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("aggregate3: a call failed"), std::string::npos)
        << e.what();
  }
}

}  // namespace
