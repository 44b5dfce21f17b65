#!/usr/bin/env python3
"""Writes the driver's RBA screen forms (forms/<family>/*.K3Z) from one layout per screen.

Each model family has a screen size and a number of function buttons. Every form is an RBA
form file: a root element "Form" (position, size, the template TEMPLLD.HTM and which keys are
enabled) holding images, labels and buttons. The controls the driver addresses by name:
  VNCSEL.K3Z  card selection:   PROMPTLINE1, btna .. btne (as many as the terminal has keys)
  VNASEL.K3Z  amount selection: PROMPTLINE1, btna, btnb, btnc, btno, and btnn on five-key terminals
  VNCCOD.K3Z  card code entry:  PROMPTLINE1, PROMPTLINE2, PROMPTLINE3, the entry field
  VNAD.K3Z    idle screen:      VNAD.PNG as a looping image, 5000 ms

Run it from this folder after changing a layout; the files are committed as written.
"""

import os

# family: (width, height, buttons, forms it has)
FAMILIES = {
    "ipp320": (128, 64, 4, ("VNCSEL", "VNASEL", "VNCCOD", "VNAD")),
    "ipp350": (320, 240, 4, ("VNCSEL", "VNASEL", "VNCCOD", "VNAD")),
    "isc250": (480, 272, 5, ("VNCSEL", "VNASEL", "VNCCOD", "VNAD")),
    "isc350": (640, 480, 5, ("VNCSEL", "VNASEL", "VNCCOD", "VNAD")),
    "isc480": (800, 480, 5, ("VNCSEL", "VNASEL", "VNCCOD", "VNAD")),
    "icm122": (128, 64, 4, ("VNCSEL", "VNASEL", "VNCCOD", "VNAD")),
    "imp657": (320, 240, 4, ("VNCSEL", "VNASEL", "VNCCOD", "VNAD")),
    "iup250": (128, 64, 2, ("VNCSEL", "VNCCOD", "VNAD")),
    "iuc285": (128, 64, 2, ("VNCCOD", "VNAD")),
}

# Function keys, in button order.
KEYS = ("F1", "F2", "F3", "F4", "F5")

EOL = "\r\n"


def attrs(**values):
    return " ".join('%s="%s"' % (k.rstrip("_"), v) for k, v in values.items())


def small(width):
    return width <= 128


def font(width, role):
    if small(width):
        return "FONT8"
    return {"prompt": "FONT24", "button": "FONT20", "entry": "FONT28"}[role]


def form_open(width, height, enabled, comment):
    return [
        "<!-- %s -->" % comment,
        "<Form %s>" % attrs(x=0, y=0, width=width, height=height, template="TEMPLLD.HTM", keyenable=enabled),
    ]


def background(width, height):
    return "  <Image %s/>" % attrs(name="BACKGROUND", x=0, y=0, width=width, height=height, src="BLANK.PNG")


def prompt(name, width, top, height):
    margin = 2 if small(width) else 10
    return "  <Label %s/>" % attrs(name=name, x=margin, y=top, width=width - 2 * margin, height=height,
                                   font=font(width, "prompt"), align="center", text="")


def buttons(names, width, height, prompt_height):
    """Buttons in one row (small screens) or a column under the prompt."""
    lines = []
    count = len(names)
    if small(width):
        w = width // count
        for i, name in enumerate(names):
            lines.append("  <Button %s/>" % attrs(name=name, x=i * w, y=height - 16, width=w, height=16,
                                                  font=font(width, "button"), key=KEYS[i], text=""))
        return lines
    top = prompt_height + 20
    gap = 8
    h = (height - top - 10 - gap * (count - 1)) // count
    for i, name in enumerate(names):
        lines.append("  <Button %s/>" % attrs(name=name, x=width // 6, y=top + i * (h + gap), width=width * 2 // 3,
                                              height=h, font=font(width, "button"), key=KEYS[i], text=""))
    return lines


def card_selection(width, height, count):
    names = ["btn" + c for c in "abcde"[:count]]
    ph = 16 if small(width) else height // 6
    lines = form_open(width, height, "".join("1" if i < count else "0" for i in range(5)) + "1",
                      "Card selection: one button per card class the terminal offers")
    lines.append(background(width, height))
    lines.append(prompt("PROMPTLINE1", width, 2, ph))
    lines += buttons(names, width, height, ph)
    lines.append("</Form>")
    return lines


def amount_selection(width, height, count):
    names = ["btna", "btnb", "btnc", "btno"] + (["btnn"] if count >= 5 else [])
    ph = 16 if small(width) else height // 6
    lines = form_open(width, height, "1" * len(names) + "0" * (5 - len(names)) + "1",
                      "Amount selection: three preset amounts, another amount%s" %
                      (" and no amount" if count >= 5 else ""))
    lines.append(background(width, height))
    lines.append(prompt("PROMPTLINE1", width, 2, ph))
    if small(width):
        # Four buttons in two rows of two on a 128x64 screen.
        w = width // 2
        for i, name in enumerate(names):
            lines.append("  <Button %s/>" % attrs(name=name, x=(i % 2) * w, y=20 + (i // 2) * 22, width=w, height=20,
                                                  font=font(width, "button"), key=KEYS[i], text=""))
    else:
        lines += buttons(names, width, height, ph)
    lines.append("</Form>")
    return lines


def card_code(width, height):
    lh = 12 if small(width) else height // 8
    lines = form_open(width, height, "000001", "Card code: the card prompt, or the keyed account and expiry date")
    lines.append(background(width, height))
    for i in range(3):
        lines.append(prompt("PROMPTLINE%d" % (i + 1), width, 2 + i * (lh + 2), lh))
    margin = 2 if small(width) else 20
    lines.append("  <Input %s/>" % attrs(name="ENTRY", x=margin, y=height - lh - 4, width=width - 2 * margin,
                                         height=lh, font=font(width, "entry"), maxlength=19, mask="0", text=""))
    lines.append("</Form>")
    return lines


def idle_screen(width, height):
    lines = form_open(width, height, "000000", "Idle screen: the logo, shown in a loop")
    lines.append("  <Image %s/>" % attrs(name="LOGO", x=0, y=0, width=width, height=height, src="VNAD.PNG",
                                         loop="1", interval=5000))
    lines.append("</Form>")
    return lines


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for family, (width, height, count, forms) in FAMILIES.items():
        folder = os.path.join(here, "forms", family)
        os.makedirs(folder, exist_ok=True)
        for form in forms:
            if form == "VNCSEL":
                lines = card_selection(width, height, count)
            elif form == "VNASEL":
                lines = amount_selection(width, height, count)
            elif form == "VNCCOD":
                lines = card_code(width, height)
            else:
                lines = idle_screen(width, height)
            with open(os.path.join(folder, form + ".K3Z"), "w", newline="") as out:
                out.write(EOL.join(lines) + EOL)


if __name__ == "__main__":
    main()
