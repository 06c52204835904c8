// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

/// A small ERC-20 token for the tests, the demo and the benchmarks. Anyone may mint, burn and
/// move anyone's tokens, so that a test can put balances wherever it needs them; every change
/// of a balance emits the standard Transfer event (from the zero address for a mint, to it for
/// a burn). A test may also make balanceOf revert for one holder (poison), to see how a reader
/// copes with a call that fails for that holder alone, or change a balance without any event
/// (rebase), as rebasing tokens do. Benchmarks mint to and move between numbered holders
/// (holderAddress) in bulk, many events per transaction.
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

    /// Mints `amount` to `count` numbered holders, firstIndex, firstIndex + step, ...: one
    /// Transfer event per holder, as mint emits.
    function bulkMint(uint256 firstIndex, uint256 count, uint256 step, uint256 amount) external {
        totalSupply += amount * count;
        uint256 n = firstIndex;
        for (uint256 i = 0; i < count; ++i) {
            address to = holderAddress(n);
            balances[to] += amount;
            emit Transfer(address(0), to, amount);
            n += step;
        }
    }

    /// Moves `amount` from numbered holder from[i] to numbered holder to[i], for every i: one
    /// Transfer event each.
    function bulkTransfer(uint256[] calldata from, uint256[] calldata to, uint256 amount) external {
        require(from.length == to.length, "length mismatch");
        for (uint256 i = 0; i < from.length; ++i) {
            _move(holderAddress(from[i]), holderAddress(to[i]), amount);
        }
    }

    /// Sets the balance of `who` without a Transfer event, as a rebasing token does.
    function rebase(address who, uint256 newBalance) external {
        totalSupply = totalSupply - balances[who] + newBalance;
        balances[who] = newBalance;
    }

    /// Numbered holder n: the last 20 bytes of keccak256("holder " followed by n in decimal).
    function holderAddress(uint256 n) public pure returns (address) {
        return address(uint160(uint256(keccak256(abi.encodePacked("holder ", _decimal(n))))));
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

    function _decimal(uint256 n) private pure returns (bytes memory) {
        if (n == 0) return "0";
        uint256 digits = 0;
        for (uint256 m = n; m != 0; m /= 10) ++digits;
        bytes memory text = new bytes(digits);
        for (; n != 0; n /= 10) text[--digits] = bytes1(uint8(48 + (n % 10)));
        return text;
    }
}
