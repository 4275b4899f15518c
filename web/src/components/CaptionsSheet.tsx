import { fontFamily } from "../fonts";
import { shellApi } from "../shell";
import { toastError, useAppStore } from "../stores/appStore";
import { S } from "../strings";
import { onRadioKeys, radioTabIndex } from "./radioGroup";
import { Sheet } from "./Sheet";
import { StylePreview } from "./StylePreview";

const FONT_FILTER = { name: S.fontFilter, extensions: ["ttf", "otf", "TTF", "OTF"] };

// The caption style, with a live sample of each, and the user's own fonts.
export function CaptionsSheet() {
  const open = useAppStore((s) => s.captionsOpen);
  const styles = useAppStore((s) => s.styles);
  const styleId = useAppStore((s) => s.styleId);
  const font = useAppStore((s) => s.font);
  const fonts = useAppStore((s) => s.fonts);
  const unsupported = useAppStore((s) => s.env?.captions_supported === false);
  const store = useAppStore.getState();
  const close = () => store.setCaptionsOpen(false);
  // The None tile follows the styles; a style id no longer listed leaves none chosen.
  const chosenIndex = styleId === null ? styles.length : styles.findIndex((st) => st.id === styleId);

  const addFont = async () => {
    try {
      const path = await shellApi.openFile(FONT_FILTER);
      if (path) await useAppStore.getState().addFont(path);
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <Sheet open={open} onClose={close} label={S.captions} width={760}>
      <div className="sheet-head">
        <h2>{S.captions}</h2>
        <button className="primary" onClick={close}>
          {S.done}
        </button>
      </div>
      {unsupported && <p className="warning-note">{S.captionsUnsupported}</p>}
      {/* One choice of many: one Tab stop, moved by the arrows. */}
      <div className="style-grid" role="radiogroup" aria-label={S.captionStyle} onKeyDown={onRadioKeys}>
        {styles.map((st, i) => (
          <button
            key={st.id}
            className={st.id === styleId ? "style-tile current" : "style-tile"}
            role="radio"
            aria-checked={st.id === styleId}
            tabIndex={radioTabIndex(i, chosenIndex)}
            onClick={() => store.setStyle(st.id)}
          >
            <StylePreview style={st} font={font} />
            <span className="style-name">{st.name}</span>
          </button>
        ))}
        <button
          className={styleId === null ? "style-tile current" : "style-tile"}
          role="radio"
          aria-checked={styleId === null}
          tabIndex={radioTabIndex(styles.length, chosenIndex)}
          onClick={() => store.setStyle(null)}
        >
          <div className="style-none" aria-hidden="true">
            {S.noCaptions}
          </div>
          <span className="style-name">{S.noneStyle}</span>
        </button>
      </div>
      <h3 className="sheet-section">{S.font}</h3>
      <div className="font-chips">
        <button
          className={font === null ? "chip chosen" : "chip"}
          aria-pressed={font === null}
          onClick={() => store.setFont(null)}
        >
          {S.styleDefault}
        </button>
        {fonts.map((f) => (
          <span key={f.path} className="chip-wrap">
            <button
              className={font === f.family ? "chip chosen" : "chip"}
              aria-pressed={font === f.family}
              style={{ fontFamily: fontFamily(f.family, "sans-serif") }}
              onClick={() => store.setFont(f.family)}
            >
              {f.family}
            </button>
            <button
              className="chip-remove"
              aria-label={S.removeFontNamed(f.family)}
              title={S.removeFont}
              onClick={() => void useAppStore.getState().removeFont(f).catch(toastError)}
            >
              ×
            </button>
          </span>
        ))}
        <button className="chip add" onClick={() => void addFont()}>
          {S.addFont}
        </button>
      </div>
      <p className="muted font-note">{S.fontNote}</p>
    </Sheet>
  );
}
