"""What answers on the boards' SPI buses: a model of each device, from its
documented behaviour. For the bytes clocked out on MOSI a model gives the
bytes the device puts on MISO, carrying its state from one exchange to the
next as the device does. A board's node names its model in "answers".

Each model also says which of qemu's trace events log what the device is
sent, which qemu properties set its inputs, and, in one line, what its
answer means (the demo prints it).
"""


class Nothing:
    """No device drives MISO and the board pulls it low: every byte is 00."""
    events = ()
    input_count = 0

    def exchange(self, sent):
        return bytes(len(sent))

    def explain(self, node):
        return '00 on %s: nothing drives MISO, the board pulls it low' % node.path


class Flash:
    """qemu's SPI NOR flash model (m25p80). 0xAA is no command it knows and
    00 reads nothing: it answers 00 throughout, and logs every selection and
    every byte it is sent."""
    events = ('m25p80_select', 'm25p80_transfer')
    input_count = 0

    def exchange(self, sent):
        return bytes(len(sent))

    def explain(self, node):
        return "00 on %s: qemu's flash model knows no command 0xAA and answers 00" % node.path


class SdCard:
    """qemu's SD card on an SPI bus (ssi-sd). In SPI mode a card takes a
    command only from a token whose top bits are 01 (0x40 to 0x7f); 0xAA and
    00 are none, so it keeps MISO high: every byte is ff. A command it did
    take would show in its trace events."""
    events = ('sdcard_normal_command', 'sdcard_app_command')
    input_count = 0

    def exchange(self, sent):
        return b'\xff' * len(sent)

    def explain(self, node):
        return 'ff on %s: the SD card takes 0xAA for no command and keeps MISO high' % node.path


class Max1111:
    """qemu's MAX1111 ADC. 0xAA is a control byte: start, channel 2 against
    channel 3, differential. While it is clocked in the ADC answers 00;
    then, with d = input2 - input3 (8 bits, wrapping), it answers
    (d >> 2) & 0x3f, then (d & 3) << 6, then 00 until the next control
    byte. It does not look at its chip select, so a conversion not read out
    within one message is read by the next one."""
    events = ()
    input_count = 2

    def __init__(self, input2, input3):
        self.inputs = (input2, input3)
        self.d = (input2 - input3) & 0xff
        self.pending = []

    def exchange(self, sent):
        answer = bytearray()
        for byte in sent:
            if byte == 0xAA:
                answer.append(0)
                self.pending = [(self.d >> 2) & 0x3f, (self.d & 3) << 6]
            else:
                answer.append(self.pending.pop(0) if self.pending else 0)
        return bytes(answer)

    def explain(self, node):
        d = self.d
        return ('%02x %02x on %s: the ADC reading input 2 - input 3 = 0x%02x - 0x%02x = 0x%02x, '
                'bits 7-2 in the first byte, bits 1-0 at the top of the second, 00 after'
                % ((d >> 2) & 0x3f, (d & 3) << 6, node.path, self.inputs[0], self.inputs[1], d))


MODELS = {'nothing': Nothing, 'flash': Flash, 'sdcard': SdCard, 'max1111': Max1111}


def model(node, inputs=None):
    """A fresh model of what answers on the node, with its inputs (by
    default the node's first setting)."""
    cls = MODELS[node.answers]
    if cls is Max1111:
        return cls(*(inputs or node.inputs[0]))
    return cls()


def input_count(answers):
    """How many inputs a setting of the device's inputs has."""
    return MODELS[answers].input_count


def trace_events_of(answers):
    return MODELS[answers].events


def qemu_properties(answers, inputs):
    """qemu's -device properties that set the device's inputs."""
    if MODELS[answers] is Max1111 and inputs:
        return [('input2', inputs[0]), ('input3', inputs[1])]
    return []
