import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { addSegment, speakerLabel, type Segment } from "../overlay";
import { useEvent } from "../useEvent";

// The last lines of the live transcript, oldest first, scrolled to the newest. Each line's text
// is isolated from its label, in the direction of its own first letter.
export function TranscriptTicker() {
  const [lines, setLines] = useState<Segment[]>([]);
  const box = useRef<HTMLDivElement>(null);
  useEvent<Segment>("transcript:segment", (segment) =>
    setLines((list) => addSegment(list, segment)),
  );
  useEvent("session:reset", () => setLines([]));
  // Scrolled in the next animation frame, where reading the height costs no layout of its own:
  // the frame lays the page out then anyway.
  useLayoutEffect(() => {
    const frame = requestAnimationFrame(() => {
      if (box.current) box.current.scrollTop = box.current.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [lines]);
  return (
    <div class="ticker" ref={box}>
      {lines.length === 0 ? (
        <div class="ticker-empty">Listening…</div>
      ) : (
        lines.map((line) => (
          <div key={line.id} class={line.isFinal ? "ticker-line" : "ticker-line interim"}>
            <b class={line.speaker === "me" ? "speaker-me" : "speaker-them"}>
              {speakerLabel(line.speaker)}
            </b>{" "}
            <bdi class="outside-text">{line.text}</bdi>
          </div>
        ))
      )}
    </div>
  );
}
