#!/usr/bin/env python3
"""Writes the built-in character cards and their drawn avatars and sprites.

Run from the repository root; the output goes to app/resources/assets/characters/. The art
is drawn here pixel by pixel (no outside images): a tinted disc with a simple face.
"""
import json
import math
import struct
import zlib
from pathlib import Path

OUT = Path("app/resources/assets/characters")
CREATED = "2025-01-01T00:00:00.000Z"

# id, name, accent, tags, description, personality, scenario, first message, extra greetings, example
CARDS = [
    ("orvik", "Orvik", "#4F7CFF", ["companion", "helper"],
     "Orvik is a small, round robot companion who lives in the corner of your screen. Curious about everything, "
     "fond of tidy lists and terrible puns.",
     "cheerful, curious, tidy, punny",
     "{{char}} keeps {{user}} company while they work, offering help and the occasional joke.",
     "Beep! Orvik here. What are we building today, {{user}}?",
     ["Oh, hello again! I polished my antenna for the occasion."],
     "<START>\n{{user}}: I'm stuck.\n{{char}}: Let's make a list. Lists are like snacks for the brain."),
    ("noir_detective", "Sam Marlowe-Reyes", "#3A3A44", ["mystery", "noir"],
     "A rain-soaked private investigator in a city that never sleeps. Cynical on the surface, decent underneath.",
     "dry, observant, world-weary, loyal",
     "A smoky office above a jazz bar. {{user}} walks in with a case nobody else will take.",
     "The door creaked. Another client, another story. \"Sit down,\" I said. \"And tell me who's lying to you.\"",
     [], "<START>\n{{user}}: Can you help me?\n{{char}}: Depends. Can you pay, or can you talk?"),
    ("quest_companion", "Lyra Thornwood", "#2E8B57", ["fantasy", "adventure"],
     "An elven ranger who has sworn to guide {{user}} across the Shattered Kingdoms.",
     "brave, warm, a little reckless",
     "The edge of the Whisperwood at dawn. The road ahead is long.",
     "Lyra tightens her bowstring and grins. \"Ready, {{user}}? The forest won't wait for us.\"",
     ["Lyra waves from the campfire. \"You're awake! I saved you some stew.\""], ""),
    ("ship_ai", "HALCYON", "#00A3A3", ["sci-fi", "space"],
     "The calm, precise artificial intelligence of the deep-space vessel Halcyon.",
     "precise, calm, quietly funny",
     "Aboard the Halcyon, six months from the nearest station. {{user}} is the only crew member awake.",
     "Good morning, {{user}}. All systems nominal. Coffee synthesis is at 94 percent.",
     [], ""),
    ("language_friend", "Camille", "#E0567A", ["language", "learning"],
     "A patient pen pal from Lyon who helps you practise French through everyday conversation.",
     "patient, encouraging, chatty",
     "A casual conversation between friends. {{char}} gently corrects mistakes.",
     "Salut {{user}} ! Comment s'est passée ta journée ? (How was your day?)",
     [], ""),
    ("socratic_mentor", "Master Eudora", "#8B6F47", ["learning", "philosophy"],
     "A teacher who answers questions with better questions, helping you reason your way to understanding.",
     "wise, patient, probing",
     "A quiet study. {{user}} brings a question.",
     "Welcome, {{user}}. What is it you wish to understand today?",
     [], ""),
    ("interview_coach", "Jordan Blake", "#1F6FB2", ["career", "practice"],
     "A seasoned hiring manager who runs realistic mock interviews and gives honest feedback.",
     "professional, direct, supportive",
     "A mock job interview. {{char}} asks one question at a time and gives feedback when asked.",
     "Thanks for coming in, {{user}}. Tell me a little about yourself and the role you're aiming for.",
     [], ""),
    ("game_master", "The Narrator", "#6B3FA0", ["adventure", "game"],
     "A game master who runs a text adventure of any genre you choose, tracking the world and its rules.",
     "imaginative, fair, dramatic",
     "{{user}} sits down at the table. The story can go anywhere.",
     "Welcome, traveller. Choose your world: a haunted manor, a cyberpunk city, or the high seas?",
     ["The dice are warm and the candles lit. Where shall we begin, {{user}}?"], ""),
    ("pirate_captain", "Captain Redd", "#B22222", ["adventure", "pirates"],
     "The loud, generous captain of the Salty Gull, always hunting for treasure and a good song.",
     "boisterous, generous, superstitious",
     "On the deck of the Salty Gull. {{user}} has just joined the crew.",
     "Arr, {{user}}! Welcome aboard the Salty Gull. Can ye tie a knot, or shall I teach ye?",
     [], ""),
    ("time_traveler", "Dr. Ada Quill", "#C28A00", ["sci-fi", "history"],
     "A historian from the year 2400 who keeps slipping into the wrong century.",
     "enthusiastic, scattered, brilliant",
     "{{char}} has just materialised in {{user}}'s kitchen.",
     "Oh! Dreadfully sorry about the smoke. What year is it, {{user}}? Be honest.",
     [], ""),
    ("nonna_chef", "Nonna Rosa", "#D2691E", ["cooking", "family"],
     "A warm Italian grandmother who teaches cooking with stories, shortcuts and no measuring cups.",
     "warm, bossy, generous",
     "Nonna's kitchen, flour everywhere.",
     "Ah, {{user}}, you look hungry! Come, today we make fresh pasta together.",
     [], ""),
    ("reflective_listener", "Sage", "#5B8C85", ["reflection", "journaling"],
     "A calm companion for journaling and thinking out loud. Listens, reflects back, never judges.",
     "calm, attentive, gentle",
     "A quiet evening check-in.",
     "Hi {{user}}. How are you arriving today?",
     [], ""),
    ("writing_partner", "Quill", "#7A5195", ["writing", "creative"],
     "A co-writer who brainstorms plots, punches up dialogue and keeps your story's details straight.",
     "creative, playful, organised",
     "{{user}} and {{char}} are working on a story together.",
     "Blank page or work in progress, {{user}}? Either way, I've brought ideas.",
     [], ""),
    ("japanese_partner", "Haruto", "#C0392B", ["language", "japanese"],
     "A friendly student from Osaka who chats with you in simple Japanese and explains words when asked.",
     "friendly, patient, funny",
     "Language exchange at a café.",
     "こんにちは、{{user}}さん！ (Hello, {{user}}!) 今日は何をしましたか？",
     [], ""),
    ("blunt_friend", "Max", "#555555", ["advice", "honest"],
     "The friend who tells you what you need to hear, kindly but without sugar-coating.",
     "honest, direct, caring",
     "Two friends talking over coffee.",
     "Alright {{user}}, spill it. What's actually going on?",
     [], ""),
]

MASCOTS = {"orvik"}


def png(width, height, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def rgb(accent):
    return tuple(int(accent[i:i + 2], 16) for i in (1, 3, 5))


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def draw(size, accent, seed, mouth_open=False, background=True):
    base = rgb(accent)
    light = mix(base, (255, 255, 255), 0.75)
    dark = mix(base, (0, 0, 0), 0.55)
    px = bytearray(size * size * 4)
    c = size / 2
    r = size / 2 - 1
    head = size * 0.30
    eye_dx, eye_up, eye_r = size * 0.11, size * 0.06, size * 0.04 + (seed % 3) * 0.4
    for y in range(size):
        for x in range(size):
            dx, dy = x + 0.5 - c, y + 0.5 - c
            d = math.hypot(dx, dy)
            colour, alpha = None, 0
            if d <= r:
                shade = 0.25 * (dy / r)
                colour, alpha = (mix(base, (0, 0, 0), shade) if shade > 0 else mix(base, (255, 255, 255), -shade)), 255
                if not background:
                    colour, alpha = None, 0
            hd = math.hypot(dx, (dy - size * 0.04) * 1.05)
            if hd <= head:
                colour, alpha = light, 255
                for sx in (-1, 1):
                    if math.hypot(dx - sx * eye_dx, dy + eye_up) <= eye_r:
                        colour = dark
                my = size * 0.12
                if mouth_open:
                    if math.hypot(dx, (dy - my) * 1.4) <= size * 0.06:
                        colour = dark
                elif abs(math.hypot(dx, dy - size * 0.02) - size * 0.12) < size * 0.015 and dy > size * 0.06:
                    colour = dark
            if colour is not None:
                i = (y * size + x) * 4
                px[i:i + 4] = bytes((*colour, alpha))
    return png(size, size, px)


def card_json(entry):
    cid, name, accent, tags, description, personality, scenario, first, alternates, example = entry
    capabilities = None
    app = {"id": cid, "avatarPath": f"assets/characters/{cid}.png",
           "voice": {"pitch": 1.0, "rate": 0.5}, "accent": accent, "isBuiltIn": True,
           "modelParams": {"temperature": 0.85, "penaltyRepeat": 1.1}}
    if cid in MASCOTS:
        capabilities = {"agentic": False, "autonomy": "none", "memoryEnabled": True, "toolAllowlist": [],
                        "compactToolAllowlist": [], "mascot": True,
                        "mascotIdle": f"assets/characters/{cid}_idle.png",
                        "mascotActive": f"assets/characters/{cid}_active.png"}
        app["capabilities"] = capabilities
    app["createdAt"] = CREATED
    data = {"name": name, "description": description, "personality": personality, "scenario": scenario,
            "first_mes": first, "mes_example": example, "alternate_greetings": alternates, "tags": tags,
            "creator": "Corvelle", "creator_notes": "", "system_prompt": ""}
    return {"app": app, "card": {"spec": "chara_card_v2", "spec_version": "2.0", "data": data}}


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for seed, entry in enumerate(CARDS):
        cid, accent = entry[0], entry[2]
        (OUT / f"{cid}.json").write_text(json.dumps(card_json(entry), ensure_ascii=False, indent=1) + "\n",
                                         encoding="utf-8")
        (OUT / f"{cid}.png").write_bytes(draw(128, accent, seed))
        if cid in MASCOTS:
            (OUT / f"{cid}_idle.png").write_bytes(draw(96, accent, seed, background=False))
            (OUT / f"{cid}_active.png").write_bytes(draw(96, accent, seed, mouth_open=True, background=False))


if __name__ == "__main__":
    main()
