#!/usr/bin/python3
"""Times Debian's python3-rosbag opening every .bag file of a folder (opening reads the
bag's index, as the agent does); prints files per second.

Usage: /usr/bin/python3 time_rosbag.py DIR [ROUNDS]
"""
import json
import os
import sys
import time

import rosbag

folder = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
files = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".bag"))
best = float("inf")
for _ in range(rounds):
    start = time.perf_counter()
    for path in files:
        with rosbag.Bag(path, "r") as bag:
            bag.get_type_and_topic_info()
    best = min(best, time.perf_counter() - start)
print(json.dumps({"reader": "python3-rosbag", "files": len(files), "files_per_second": len(files) / best}))
