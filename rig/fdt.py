"""A device tree blob (.dtb), read for what a board's fragment may name in
it: the path of every node, and the labels of its __symbols__ node, which a
tree compiled with dtc -@ carries (one string property per label, its node's
path). A blob is what dtc writes and the kernel reads: a header of
big-endian 32-bit words, then a structure block of tokens and a strings
block of property names."""

import dataclasses
import struct

MAGIC = 0xd00dfeed
BEGIN_NODE, END_NODE, PROP, NOP, END = 1, 2, 3, 4, 9


class NotADtb(Exception):
    """Bytes that are not a device tree blob, or one cut short."""


@dataclasses.dataclass(frozen=True)
class Tree:
    paths: frozenset            # "/", "/soc", "/soc/spi@7e204000", ...
    symbols: dict               # label -> path; {} when the tree has none


def _string(data, at):
    end = data.find(b'\0', at)
    if end < 0:
        raise NotADtb('a name runs past the end of the blob')
    return data[at:end].decode('ascii', 'replace'), end + 1


def read(data):
    """The Tree of a blob's bytes."""
    if len(data) < 40 or struct.unpack_from('>I', data)[0] != MAGIC:
        raise NotADtb('no device tree blob (magic 0x%08x)' % MAGIC)
    _, size, structure, strings = struct.unpack_from('>4I', data)
    if size > len(data):
        raise NotADtb('the blob is %d bytes, its header says %d' % (len(data), size))
    paths, symbols, stack, at = set(), {}, [], structure
    while True:
        if at + 4 > size:
            raise NotADtb('the structure block has no end token')
        token = struct.unpack_from('>I', data, at)[0]
        at += 4
        if token == BEGIN_NODE:
            name, at = _string(data, at)
            at = (at + 3) & ~3
            stack.append(name)
            paths.add('/' + '/'.join(stack[1:]))
        elif token == END_NODE:
            if not stack:
                raise NotADtb('a node ends that did not begin')
            stack.pop()
        elif token == PROP:
            length, name_at = struct.unpack_from('>2I', data, at)
            value = data[at + 8:at + 8 + length]
            at = (at + 8 + length + 3) & ~3
            if stack[1:] == ['__symbols__']:
                symbols[_string(data, strings + name_at)[0]] = value.rstrip(b'\0').decode('ascii', 'replace')
        elif token == END:
            return Tree(frozenset(paths), symbols)
        elif token != NOP:
            raise NotADtb('unknown token %d at offset %d' % (token, at - 4))
