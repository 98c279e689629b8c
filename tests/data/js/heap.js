var kept = [];
for (;;)
    kept.push({ index: kept.length, text: "item " + kept.length });
