import { Component } from "preact";
import { useLayoutEffect, useMemo, useReducer, useRef } from "preact/hooks";
import {
  answerBody,
  answersReducer,
  clockTime,
  contextLine,
  showsCaution,
  triggerLabel,
  type Answer,
  type AnswerAction,
  type AnswerStart,
} from "../overlay";
import { useEvent } from "../useEvent";

// The streamed text. A token appends to the shown text node instead of replacing the whole
// text, so the engine reshapes and re-lays out only the tail.
function StreamedText(props: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const shown = useRef("");
  useLayoutEffect(() => {
    const node = box.current;
    if (!node) return;
    const tail = node.firstChild;
    if (tail instanceof Text && shown.current !== "" && props.text.startsWith(shown.current)) {
      if (props.text.length > shown.current.length) {
        tail.appendData(props.text.slice(shown.current.length));
      }
    } else {
      node.textContent = props.text;
    }
    shown.current = props.text;
  }, [props.text]);
  return <div class="answer-text outside-text" dir="auto" ref={box} />;
}

interface PanelProps {
  answer: Answer;
  mode: string | null;
  dispatch: (action: AnswerAction) => void;
}

// Re-renders only when its own answer or the mode changed: a token for one answer leaves the
// other panels alone.
class AnswerPanel extends Component<PanelProps> {
  override shouldComponentUpdate(next: PanelProps): boolean {
    return next.answer !== this.props.answer || next.mode !== this.props.mode;
  }

  override render(props: PanelProps) {
    return <PanelContent {...props} />;
  }
}

function PanelContent(props: PanelProps) {
  const { answer, mode, dispatch } = props;
  const id = answer.triggerId;
  const body = answerBody(answer);
  const time = useMemo(() => clockTime(answer.time), [answer.time]);
  return (
    <div class={answer.collapsed ? "answer collapsed" : "answer"}>
      <div class="answer-header">
        <span>
          Answer{" "}
          <span class="dim">{`· ${triggerLabel(answer.trigger)} · ${time}`}</span>
        </span>
        <span class="answer-actions">
          {!answer.done && <span class="live">live</span>}
          <button
            type="button"
            class="icon"
            title={answer.collapsed ? "Expand" : "Collapse"}
            onClick={() => dispatch({ type: "toggleCollapsed", triggerId: id })}
          >
            {answer.collapsed ? "▸" : "▾"}
          </button>
          <button
            type="button"
            class="icon"
            title="Dismiss"
            onClick={() => dispatch({ type: "dismiss", triggerId: id })}
          >
            ✕
          </button>
        </span>
      </div>
      {answer.collapsed && (answer.text !== "" || answer.cancelled) && (
        <div class="answer-line-row">
          {answer.text !== "" && (
            <button
              type="button"
              class="answer-line"
              dir="auto"
              onClick={() => dispatch({ type: "toggleCollapsed", triggerId: id })}
            >
              {answer.text}
            </button>
          )}
          {answer.cancelled && <span class="stopped">stopped</span>}
        </div>
      )}
      {!answer.collapsed && (
        <div class="answer-body">
          {answer.heard != null && (
            <div class="heard" title="What the app heard as the question">
              <span class="small-label">heard</span>
              <span class="outside-text">
                {" “"}
                <bdi>{answer.heard}</bdi>”
              </span>
            </div>
          )}
          {body === "error" && <div class="error outside-text">{`Error: ${answer.error}`}</div>}
          {body === "thinking" && (
            <div class="thinking">
              <span class="spinner" /> Thinking…
            </div>
          )}
          {body === "nothing" && <div class="nothing">Nothing here needed answering.</div>}
          {body === "text" && <StreamedText text={answer.text} />}
          {answer.cancelled && <div class="stopped">stopped</div>}
          {showsCaution(mode, answer) && (
            <div class="caution">
              <b>Check before you say this.</b> Interview answers sometimes claim skills or
              durations that aren't in your CV, borrowed from the role description.
            </div>
          )}
          <button
            type="button"
            class="context-toggle"
            onClick={() => dispatch({ type: "toggleContext", triggerId: id })}
          >
            {(answer.showContext ? "▾" : "▸") + contextLine(answer.segments, answer.ocrChars)}
          </button>
          {answer.showContext &&
            (answer.screenPreview != null ? (
              <div>
                <div class="small-label">Screen text it read:</div>
                <pre class="screen-preview outside-text" dir="auto">
                  {answer.screenPreview}
                </pre>
              </div>
            ) : (
              <div class="small-label">No screen text was captured for this answer.</div>
            ))}
        </div>
      )}
    </div>
  );
}

// The streamed answers, newest first. Always mounted, so it hears "answer:start" while empty.
export function AnswerStack(props: { mode: string | null }) {
  const [answers, dispatch] = useReducer(answersReducer, []);
  useEvent<AnswerStart>("answer:start", (payload) =>
    dispatch({ type: "start", payload, now: Date.now() }),
  );
  useEvent<{ triggerId: string; token: string }>("answer:token", (p) =>
    dispatch({ type: "token", triggerId: p.triggerId, token: p.token }),
  );
  useEvent<{ triggerId: string; error: string | null; cancelled?: boolean }>("answer:done", (p) =>
    dispatch({ type: "done", triggerId: p.triggerId, error: p.error, cancelled: p.cancelled }),
  );
  useEvent("meeting:started", () => dispatch({ type: "meetingStarted" }));
  if (answers.length === 0) return null;
  return (
    <div class="answer-stack">
      {answers.map((answer) => (
        <AnswerPanel key={answer.triggerId} answer={answer} mode={props.mode} dispatch={dispatch} />
      ))}
    </div>
  );
}
