import type { ComponentChildren } from "preact";

interface Props {
  label: string;
  // The input's name; its id is made from it.
  name: string;
  value: string;
  onInput: (value: string) => void;
  placeholder?: string;
  // A secret: masked, and never offered for filling in.
  secret?: boolean;
  // An action beside the input, such as a button.
  children?: ComponentChildren;
}

// One labelled line of text in the settings view.
export function TextField({ label, name, value, onInput, placeholder, secret = false, children }: Props) {
  const id = `settings-${name.replaceAll("_", "-")}`;
  const masked = secret ? ({ type: "password", autocomplete: "off" } as const) : {};
  return (
    <div class="flex flex-col gap-1 text-[11px] text-muted-foreground">
      <label for={id}>{label}</label>
      <div class="flex gap-1.5">
        <input
          id={id}
          name={name}
          {...masked}
          spellcheck={false}
          class="h-8 w-full rounded-md border border-border bg-background px-2 text-[12px] outline-none focus:border-foreground"
          value={value}
          placeholder={placeholder}
          onInput={(e) => onInput(e.currentTarget.value)}
        />
        {children}
      </div>
    </div>
  );
}
