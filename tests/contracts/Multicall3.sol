// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// Many calls in one for the local chains of the tests, the demo and the benchmarks: the
/// aggregate3 entry of the widely deployed Multicall3 interface, which the scanner's bulk balance
/// reads use. The helpers place its runtime code at the canonical address
/// 0xcA11bde05977b3631167028862bE2a173976CA11 with anvil_setCode, so no constructor ever runs.
contract Multicall3 {
    struct Call3 {
        address target;
        bool allowFailure;
        bytes callData;
    }

    struct Result {
        bool success;
        bytes returnData;
    }

    /// Calls each target with its call data, in order. A call that fails records success false
    /// and its revert data when allowFailure is set, and reverts the whole aggregate otherwise.
    /// A target without code succeeds with empty return data, as any low-level call does.
    function aggregate3(Call3[] calldata calls) external payable returns (Result[] memory results) {
        results = new Result[](calls.length);
        for (uint256 i = 0; i < calls.length; ++i) {
            (bool success, bytes memory data) = calls[i].target.call(calls[i].callData);
            require(success || calls[i].allowFailure, "aggregate3: a call failed");
            results[i] = Result(success, data);
        }
    }
}
