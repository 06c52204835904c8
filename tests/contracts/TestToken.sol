// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// A small ERC-20 token for the tests, the demo and the benchmarks. Anyone may mint, burn and
/// move anyone's tokens, so that a test can put balances wherever it needs them; every change
/// of a balance emits the standard Transfer event (from the zero address for a mint, to it for
/// a burn). A test may also make balanceOf revert for one holder (poison), to see how a reader
/// copes with a call that fails for that holder alone.
contract TestToken {
    string public constant name = "Test Token";
    string public constant symbol = "TT";
    uint8 public constant decimals = 18;

    uint256 public totalSupply;
    mapping(address => uint256) private balances;
    mapping(address => bool) public poisoned;
    mapping(address => mapping(address => uint256)) public allowance;

    event Transfer(address indexed from, address indexed to, uint256 value);
    event Approval(address indexed owner, address indexed spender, uint256 value);

    function balanceOf(address who) external view returns (uint256) {
        require(!poisoned[who], "poisoned holder");
        return balances[who];
    }

    /// From now on balanceOf(who) reverts, until cure(who).
    function poison(address who) external {
        poisoned[who] = true;
    }

    function cure(address who) external {
        poisoned[who] = false;
    }

    function transfer(address to, uint256 amount) external returns (bool) {
        _move(msg.sender, to, amount);
        return true;
    }

    function approve(address spender, uint256 amount) external returns (bool) {
        allowance[msg.sender][spender] = amount;
        emit Approval(msg.sender, spender, amount);
        return true;
    }

    function transferFrom(address from, address to, uint256 amount) external returns (bool) {
        uint256 allowed = allowance[from][msg.sender];
        require(allowed >= amount, "allowance exceeded");
        if (allowed != type(uint256).max) allowance[from][msg.sender] = allowed - amount;
        _move(from, to, amount);
        return true;
    }

    /// Moves tokens between any two addresses without their consent.
    function forceTransfer(address from, address to, uint256 amount) external {
        _move(from, to, amount);
    }

    function mint(address to, uint256 amount) external {
        totalSupply += amount;
        balances[to] += amount;
        emit Transfer(address(0), to, amount);
    }

    /// Mints `amount` to each address of `to`: one Transfer event per address.
    function mintBatch(address[] calldata to, uint256 amount) external {
        totalSupply += amount * to.length;
        for (uint256 i = 0; i < to.length; ++i) {
            balances[to[i]] += amount;
            emit Transfer(address(0), to[i], amount);
        }
    }

    function burn(address from, uint256 amount) external {
        require(balances[from] >= amount, "burn exceeds balance");
        balances[from] -= amount;
        totalSupply -= amount;
        emit Transfer(from, address(0), amount);
    }

    function _move(address from, address to, uint256 amount) private {
        require(balances[from] >= amount, "transfer exceeds balance");
        balances[from] -= amount;
        balances[to] += amount;
        emit Transfer(from, to, amount);
    }
}
