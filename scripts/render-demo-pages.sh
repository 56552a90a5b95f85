#!/usr/bin/env bash
# Renders the page images of the demo receipts into testing/demo-data/.
#
# The images are committed; this script documents how they were made and is
# run again only to change them, after a change to documents.json too:
#   apt-get install imagemagick fonts-dejavu-core jq
#   scripts/render-demo-pages.sh [OUTPUT_DIR]
# Debian 12's ImageMagick (6.9.11) renders the committed files byte for byte.
#
# Every page is 1080 px high, the height the viewer asks for by default. A4
# pages are 764 px wide (A4 proportions). Pages that came "from the printer"
# are 4-bit grayscale PNG; pages that came "from the scanner" are grayscale
# JPEG on tinted paper with a slight tilt and some noise.
#
# What the demo DMS searches comes from documents.json, and so does what the
# pages show of it: each receipt's number, kind, supplier, date and cost
# centre, the dates that follow from its date (terms of payment, stamps), its
# page files, their count and their look (a .png is printed, a .jpg
# scanned). The rest of each receipt, its positions and texts, is here.
set -euo pipefail

data=$(dirname "$0")/../testing/demo-data
readonly documents=$data/documents.json
out=${1:-$data}
mkdir -p "$out"
convert=/usr/bin/convert
[[ -x $convert ]] || convert=convert

readonly H=1080 W=764 LEFT=60 RIGHT=704
readonly DEJAVU=/usr/share/fonts/truetype/dejavu
declare -A FONT=(
  [sans]=$DEJAVU/DejaVuSans.ttf [bold]=$DEJAVU/DejaVuSans-Bold.ttf
  [mono]=$DEJAVU/DejaVuSansMono.ttf [monobold]=$DEJAVU/DejaVuSansMono-Bold.ttf
)

# ---------------------------------------------------------------------------
# Drawing: the commands of the page being built collect in $mvg (ImageMagick
# vector graphics); render writes them out as one image.

mvg=""
emit() { mvg+="$*"$'\n'; }
mvgString() { local s=${1//\\/\\\\}; printf "'%s'" "${s//\'/\\\'}"; }
# style FONT SIZE [COLOUR]
style() { emit "font '${FONT[$1]}'"; emit "font-size $2"; emit "fill ${3:-black}"; }
at() { emit "text-anchor start"; emit "text $1,$2 $(mvgString "$3")"; }
right() { emit "text-anchor end"; emit "text $1,$2 $(mvgString "$3")"; }
centre() { emit "text-anchor middle"; emit "text $1,$2 $(mvgString "$3")"; }
rule() { emit "push graphic-context"; emit "stroke ${4:-gray40}"; emit "line ${2:-$LEFT},$1 ${3:-$RIGHT},$1"; emit "pop graphic-context"; }
shade() { emit "push graphic-context"; emit "fill ${5:-gray88}"; emit "rectangle $1,$2 $3,$4"; emit "pop graphic-context"; }

# render PAGE: the page PAGE (from 1) of the current receipt; its file name
# says whether it was printed (.png) or scanned (.jpg)
render() {
  local file=${pages[$1 - 1]}
  case $file in
    *.png)
      "$convert" -size "${W}x$H" xc:white -draw "$mvg" -colorspace Gray \
        +dither -colors 16 -depth 4 -strip "png:$out/$file" ;;
    *.jpg)
      "$convert" -size "${W}x$H" xc:'#f2f0ea' -draw "$mvg" \
        -background '#e4e2dc' -rotate 0.4 -gravity center -crop "${W}x$H+0+0" +repage \
        -seed 11 -attenuate 0.15 +noise Gaussian -blur 0x0.5 -colorspace Gray \
        -quality 70 -strip "jpg:$out/$file" ;;
    *) fail "$number: no look for the page file $file" ;;
  esac
  mvg=""
}

# A receipt strip of thermal paper, scanned on an A4 flatbed: the one page
# of the current receipt.
# renderSlip STRIP_HEIGHT
renderSlip() {
  local file=${pages[0]} strip=$1
  "$convert" -size "${W}x$H" xc:'#d9d8d4' \
    \( -size "360x$strip" xc:white -draw "$mvg" -background none -rotate -1.2 \) \
    -geometry +190+60 -composite \
    -seed 12 -attenuate 0.2 +noise Gaussian -blur 0x0.5 -colorspace Gray \
    -quality 70 -strip "jpg:$out/$file"
  mvg=""
}

# ---------------------------------------------------------------------------
# Money: amounts are whole cents.

# amount CENTS -> "1.234,56"
amount() {
  local cents=$1 sign=""
  ((cents < 0)) && sign="-" && cents=$((-cents))
  local euros
  euros=$(sed -e ':a' -e 's/\B[0-9]\{3\}\>/.&/' -e 'ta' <<<"$((cents / 100))")
  printf '%s%s,%02d' "$sign" "$euros" $((cents % 100))
}
# eur CENTS -> "1.234,56 €"
eur() { printf '%s €' "$(amount "$1")"; }
# percentOf CENTS PERCENT -> cents, rounded half up
percentOf() { echo $((($1 * $2 + 50) / 100)); }

# ---------------------------------------------------------------------------
# The receipt being drawn, as documents.json has it.

fail() { printf 'render-demo-pages: %s\n' "$*" >&2; exit 1; }

# attr NUMBER KEY: the attribute KEY of the receipt whose ERP_BELEGNR is NUMBER
attr() {
  jq -er --arg number "$1" --arg key "$2" \
    '.[] | select(.attributes.ERP_BELEGNR == $number) | .attributes[$key]' "$documents" ||
    fail "$1: no attribute $2 in $documents"
}

# receipt NUMBER: makes NUMBER the current receipt: sets $number, $kind,
# $supplierName, $date, $costCentre, $pages (its page files) and $s (its
# supplier's key below, when it has a letterhead there).
receipt() {
  number=$1
  kind=$(attr "$number" BELEGART)
  supplierName=$(attr "$number" LIEFERANT)
  date=$(attr "$number" BELEGDATUM)
  costCentre=$(attr "$number" KOSTENSTELLE)
  mapfile -t pages < <(jq -r --arg number "$number" \
    '.[] | select(.attributes.ERP_BELEGNR == $number) | .pages[]' "$documents")
  ((${#pages[@]} > 0)) || fail "$number: no page files in $documents"
  s=""
  local id
  for id in "${!NAME[@]}"; do [[ ${NAME[$id]} == "$supplierName" ]] && s=$id; done
  return 0
}

# days DATE N -> the date N days after DATE, both as DD.MM.YYYY
days() { date -u -d "${1:6:4}-${1:3:2}-${1:0:2} $2 days" +%d.%m.%Y; }
# stampDate DATE -> "11. MRZ. 2024", as a receiving stamp prints DD.MM.YYYY
stampDate() {
  local months=(JAN FEB MRZ APR MAI JUN JUL AUG SEP OKT NOV DEZ)
  printf '%s. %s. %s' "${1:0:2}" "${months[10#${1:3:2} - 1]}" "${1:6:4}"
}
# isoDate DATE -> YYYY-MM-DD
isoDate() { printf '%s-%s-%s' "${1:6:4}" "${1:3:2}" "${1:0:2}"; }

# ---------------------------------------------------------------------------
# Suppliers: letterhead and footer of their business letters.

declare -A NAME TAG STREET CITY PHONE MAIL BANK LEGAL INITIALS
supplier() {
  local id=$1
  NAME[$id]=$2 TAG[$id]=$3 STREET[$id]=$4 CITY[$id]=$5 PHONE[$id]=$6
  MAIL[$id]=$7 BANK[$id]=$8 LEGAL[$id]=$9 INITIALS[$id]=${10}
}
supplier mueller "Müller GmbH" "Normteile · Antriebstechnik · Werkstattbedarf" \
  "Industriestraße 4" "70565 Stuttgart" "0711 7841-0" "vertrieb@mueller-normteile.example" \
  "Volksbank Stuttgart · IBAN DE44 6009 0100 0047 1105 20 · BIC VOBADESSXXX" \
  "Geschäftsführer: Jürgen Müller · Amtsgericht Stuttgart HRB 73412 · USt-IdNr. DE 214 775 903" "MG"
supplier schaefer "Schäfer & Söhne KG" "Paletten · Verpackung · Versandmaterial" \
  "Am Güterbahnhof 9" "34117 Kassel" "0561 91377-0" "info@schaefer-soehne.example" \
  "Kasseler Sparkasse · IBAN DE71 5205 0353 0001 3378 40 · BIC HELADEF1KAS" \
  "Pers. haft. Gesellschafter: Horst Schäfer · Amtsgericht Kassel HRA 9921 · USt-IdNr. DE 113 842 667" "SS"
supplier weiss "Weiß Bürobedarf e.K." "Büro · Papier · Druckerzubehör" \
  "Königsallee 31" "40212 Düsseldorf" "0211 86402-11" "bestellung@weiss-buero.example" \
  "Stadtsparkasse Düsseldorf · IBAN DE12 3005 0110 1008 4420 19 · BIC DUSSDEDDXXX" \
  "Inhaberin: Sabine Weiß · Amtsgericht Düsseldorf HRA 23877 · USt-IdNr. DE 287 119 430" "WB"
supplier koehler "Elektro Köhler GmbH & Co. KG" "Elektroinstallation · Gebäudetechnik" \
  "Gewerbepark Süd 17" "90451 Nürnberg" "0911 6492-300" "rechnung@elektro-koehler.example" \
  "Sparkasse Nürnberg · IBAN DE93 7605 0101 0010 2297 45 · BIC SSKNDE77XXX" \
  "Komplementärin: Köhler Verwaltungs GmbH · Amtsgericht Nürnberg HRA 15530 · USt-IdNr. DE 133 560 218" "EK"

readonly BUYER=("Tarvik Demo AG" "Einkauf / Kreditorenbuchhaltung" "Hafenstraße 12" "28217 Bremen")

# letterhead: logo, name and address block of page 1 of the current receipt
letterhead() {
  [[ -n $s ]] || fail "$number: no letterhead for the supplier $supplierName"
  shade $LEFT 40 108 88 gray25
  style bold 19 white
  centre 84 72 "${INITIALS[$s]}"
  style bold 22
  at 122 64 "${NAME[$s]}"
  style sans 9 gray35
  at 122 82 "${TAG[$s]}"
  style sans 8.5 gray20
  right $RIGHT 50 "${STREET[$s]}"
  right $RIGHT 63 "${CITY[$s]}"
  right $RIGHT 76 "Tel. ${PHONE[$s]}"
  right $RIGHT 89 "${MAIL[$s]}"
  rule 112 $LEFT $RIGHT gray60
  style sans 7.5 gray30
  at $LEFT 150 "${NAME[$s]} · ${STREET[$s]} · ${CITY[$s]}"
  rule 154 $LEFT 330 gray50
  style sans 10.5
  local i
  for i in "${!BUYER[@]}"; do at $LEFT $((176 + 16 * i)) "${BUYER[$i]}"; done
}

# infoBlock LABEL VALUE ...: the reference block to the right of the address
infoBlock() {
  local y=170
  style sans 9.5
  while (($# >= 2)); do
    at 470 "$y" "$1"
    right $RIGHT "$y" "$2"
    y=$((y + 15))
    shift 2
  done
}

# opening LABEL VALUE ...: page 1 of the current receipt down to its title:
# the letterhead, the reference block (pairs as for infoBlock) and the
# title; starts the position count and the net sum, the body at $y.
opening() {
  pos=0 net=0
  letterhead
  infoBlock "$@"
  style bold 17
  at $LEFT 290 "$kind $number"
  y=318
}

# receivedBy TEXT: the line the receiver signs under TEXT, from $y + 40 on
receivedBy() {
  y=$((y + 40))
  paragraph "$1"
  y=$((y + 40))
  rule "$y" $LEFT 280 gray30
  rule "$y" 360 $RIGHT gray30
  style sans 8 gray30
  at $LEFT $((y + 14)) "Datum"
  at 360 $((y + 14)) "Name, Unterschrift"
}

# continuationHead PAGE: the short head of every further page
continuationHead() {
  style bold 12
  at $LEFT 62 "${NAME[$s]}"
  style sans 9.5 gray20
  right $RIGHT 62 "$kind $number vom $date · Seite $1"
  rule 74 $LEFT $RIGHT gray60
}

# footer PAGE
footer() {
  rule 1006 $LEFT $RIGHT gray60
  style sans 7 gray30
  centre 382 1020 "${NAME[$s]} · ${STREET[$s]} · ${CITY[$s]} · Tel. ${PHONE[$s]} · ${MAIL[$s]}"
  centre 382 1032 "${BANK[$s]}"
  centre 382 1044 "${LEGAL[$s]}"
  style sans 8 gray20
  centre 382 1064 "Seite $1 von ${#pages[@]}"
}

# ---------------------------------------------------------------------------
# Position tables. Rows on stdin: ARTNO|DESCRIPTION|QUANTITY|UNIT|UNIT_PRICE_CENTS.
# The running position number is $pos, the running net sum $net, the next
# free line $y. tableRows draws into $mvg, so it must run in this shell: feed
# it by redirection, never from a pipe (a pipe would run it in a subshell).

pos=0 net=0 y=0

tableHead() {
  shade $LEFT $((y - 14)) $RIGHT $((y + 6))
  style bold 9
  at 64 "$y" "Pos."
  at 100 "$y" "Art.-Nr."
  at 196 "$y" "Bezeichnung"
  if [[ $1 == priced ]]; then
    right 520 "$y" "Menge"
    right 612 "$y" "Einzelpreis €"
    right 700 "$y" "Gesamt €"
  else
    right 640 "$y" "Menge"
    at 652 "$y" "Einheit"
  fi
  y=$((y + 22))
}

tableRows() {
  local mode=$1 artno desc qty unit price
  style sans 9
  while IFS='|' read -r artno desc qty unit price; do
    [[ -n $artno ]] || continue
    pos=$((pos + 1))
    at 64 "$y" "$pos"
    at 100 "$y" "$artno"
    at 196 "$y" "$desc"
    if [[ $mode == priced ]]; then
      right 520 "$y" "$qty $unit"
      right 612 "$y" "$(amount "$price")"
      right 700 "$y" "$(amount $((qty * price)))"
      net=$((net + qty * price))
    else
      right 640 "$y" "$qty"
      at 652 "$y" "$unit"
    fi
    y=$((y + 19))
  done
}

carry() { # carry LABEL: the sum carried over from or to another page
  rule $((y - 12)) 520 $RIGHT gray50
  style bold 9
  right 612 "$y" "$1"
  right 700 "$y" "$(amount $net)"
  y=$((y + 24))
}

# turnPage PAGE: ends page PAGE in the middle of a priced table with the sum
# to carry over, and starts the next page with it
turnPage() {
  carry "Übertrag"
  footer "$1"
  render "$1"
  continuationHead $(($1 + 1))
  y=110
  tableHead priced
  carry "Übertrag"
}

# totals PERCENT TOTAL_LABEL: net, value added tax, gross
totals() {
  local vat
  vat=$(percentOf $net "$1")
  y=$((y + 6))
  rule $((y - 14)) 430 $RIGHT gray40
  style sans 9.5
  right 612 "$y" "Nettobetrag"
  right 700 "$y" "$(amount $net)"
  right 612 $((y + 17)) "zzgl. $1 % USt"
  right 700 $((y + 17)) "$(amount "$vat")"
  rule $((y + 25)) 430 $RIGHT gray40
  style bold 10.5
  right 612 $((y + 42)) "$2"
  right 700 $((y + 42)) "$(eur $((net + vat)))"
  rule $((y + 48)) 430 $RIGHT gray40
  rule $((y + 50)) 430 $RIGHT gray40
  y=$((y + 80))
}

# paragraph TEXT...: lines of body text from $y on
paragraph() {
  style sans 9.5
  local line
  for line in "$@"; do at $LEFT "$y" "$line"; y=$((y + 15)); done
  y=$((y + 8))
}

# A stamp the receiving clerk put on the paper: stamp X Y ANGLE LINE1 LINE2
stamp() {
  emit "push graphic-context"
  emit "translate $1,$2"
  emit "rotate $3"
  emit "stroke gray45"
  emit "stroke-width 2"
  emit "fill none"
  emit "roundrectangle 0,0 170,58 6,6"
  emit "stroke none"
  style bold 14 gray40
  centre 85 24 "$4"
  style bold 12 gray40
  centre 85 45 "$5"
  emit "pop graphic-context"
}

# ---------------------------------------------------------------------------
# Documents

mueller_rows() {
  cat <<'EOF'
MG-933-0820|Sechskantschraube DIN 933 M8x20, verzinkt, VE 100|6|VE|890
MG-933-0840|Sechskantschraube DIN 933 M8x40, verzinkt, VE 100|8|VE|1240
MG-933-1050|Sechskantschraube DIN 933 M10x50, verzinkt, VE 50|5|VE|1475
MG-934-0800|Sechskantmutter DIN 934 M8, verzinkt, VE 200|4|VE|780
MG-934-1000|Sechskantmutter DIN 934 M10, verzinkt, VE 200|3|VE|1130
MG-125-0840|Unterlegscheibe DIN 125 A 8,4, VE 500|4|VE|690
MG-125-1050|Unterlegscheibe DIN 125 A 10,5, VE 500|3|VE|920
MG-912-0625|Zylinderschraube DIN 912 M6x25, 8.8, VE 100|5|VE|1050
MG-985-0600|Sicherungsmutter DIN 985 M6, VE 200|2|VE|1390
MG-7991-530|Senkschraube DIN 7991 M5x30, Edelstahl A2, VE 100|3|VE|1860
MG-GS-2040|Gewindestange DIN 976 M10x1000, verzinkt|20|Stk|315
MG-DU-0825|Dübel Nylon 8x40, VE 100|6|VE|495
MG-KL-6204|Rillenkugellager 6204-2RS, 20x47x14|12|Stk|685
MG-KL-6205|Rillenkugellager 6205-2RS, 25x52x15|12|Stk|790
MG-KR-0512|Keilriemen SPZ 1250, DIN 7753|6|Stk|1120
MG-KR-0518|Keilriemen SPA 1800, DIN 7753|4|Stk|1645
MG-ZR-2015|Zahnriemen HTD 1200-8M-20|2|Stk|3890
MG-KT-0812|Rollenkette DIN 8187 08B-1, 5 m|2|Rolle|4750
MG-KS-0814|Kettenschloss 08B-1, gekröpft|10|Stk|185
MG-SF-1040|Spannstift DIN 1481 10x40, VE 50|2|VE|1320
MG-SR-0020|Sicherungsring DIN 471 20 mm, VE 100|2|VE|960
MG-SR-0025|Sicherungsring DIN 471 25 mm, VE 100|2|VE|1080
MG-FE-3000|Fett Lithium EP2, Kartusche 400 g|12|Stk|620
MG-OE-0500|Kettenöl Spray 500 ml|12|Stk|740
MG-TU-0100|Putztuchrolle, 2-lagig, 1000 Blatt|4|Rolle|2390
MG-HS-0500|Handschuhe Nitril, Gr. 9, VE 100|3|VE|1290
MG-VS-0001|Versandkostenpauschale|1|Pausch.|1950
EOF
}

render_re001() {
  local delivery=LS001 deliveryDate
  deliveryDate=$(attr $delivery BELEGDATUM)
  opening "Rechnungsnummer:" "$number" "Rechnungsdatum:" "$date" \
    "Kundennummer:" "10442" "Ihre Bestellung:" "B-2024-0187" \
    "Lieferschein:" "$delivery" "Lieferdatum:" "$deliveryDate"
  paragraph "Sehr geehrte Damen und Herren," \
    "für unsere Lieferung gemäß Lieferschein $delivery berechnen wir Ihnen:"
  y=$((y + 10))
  tableHead priced
  tableRows priced < <(mueller_rows | sed -n '1,24p')
  turnPage 1
  tableRows priced < <(mueller_rows | tail -n +25)
  totals 19 "Rechnungsbetrag"
  paragraph "Zahlbar innerhalb von 14 Tagen ohne Abzug bis zum $(days "$date" 14)." \
    "Bei Zahlung bis zum $(days "$date" 7) gewähren wir 2 % Skonto." \
    "Bitte geben Sie bei Zahlung die Rechnungsnummer $number an." \
    "" "Die gelieferte Ware bleibt bis zur vollständigen Bezahlung unser Eigentum." \
    "Es gelten unsere Allgemeinen Geschäftsbedingungen (Seite 3)."
  y=$((y + 10))
  paragraph "Vielen Dank für Ihren Auftrag." "" "Mit freundlichen Grüßen" "$supplierName"
  footer 2
  render 2

  continuationHead 3
  y=120
  terms
  footer 3
  render 3
}

# The conditions printed on the last page of some invoices.
terms() {
  style bold 13
  at $LEFT "$y" "Allgemeine Geschäftsbedingungen"
  y=$((y + 30))
  local heading text
  while IFS='|' read -r heading text; do
    style bold 9.5
    at $LEFT "$y" "$heading"
    y=$((y + 16))
    style sans 9
    while IFS= read -r line; do
      at $LEFT "$y" "$line"
      y=$((y + 14))
    done < <(fold -s -w 112 <<<"$text")
    y=$((y + 12))
  done <<'EOF'
§ 1 Geltungsbereich|Diese Bedingungen gelten für alle Lieferungen und Leistungen an Unternehmer im Sinne des § 14 BGB. Abweichende Bedingungen des Bestellers erkennen wir nur an, wenn wir ihnen ausdrücklich schriftlich zugestimmt haben.
§ 2 Angebot und Vertragsschluss|Unsere Angebote sind freibleibend. Ein Vertrag kommt erst mit unserer Auftragsbestätigung oder mit der Lieferung der Ware zustande. Mündliche Nebenabreden bedürfen der Schriftform.
§ 3 Preise und Zahlung|Die Preise verstehen sich in Euro ab Werk zuzüglich der gesetzlichen Umsatzsteuer. Rechnungen sind innerhalb von 14 Tagen ab Rechnungsdatum ohne Abzug zahlbar. Skonto wird nur gewährt, wenn alle älteren Rechnungen beglichen sind. Bei Zahlungsverzug berechnen wir Verzugszinsen in gesetzlicher Höhe.
§ 4 Lieferung und Gefahrübergang|Liefertermine sind nur verbindlich, wenn sie schriftlich bestätigt wurden. Teillieferungen sind zulässig, soweit sie dem Besteller zumutbar sind. Die Gefahr geht mit der Übergabe der Ware an den Spediteur auf den Besteller über.
§ 5 Eigentumsvorbehalt|Die Ware bleibt bis zur vollständigen Bezahlung aller Forderungen aus der Geschäftsverbindung unser Eigentum. Eine Weiterveräußerung ist nur im ordentlichen Geschäftsgang gestattet.
§ 6 Mängelrüge und Gewährleistung|Offensichtliche Mängel sind innerhalb von acht Tagen nach Erhalt der Ware schriftlich anzuzeigen. Bei berechtigter Rüge liefern wir nach unserer Wahl Ersatz oder bessern nach. Die Gewährleistungsfrist beträgt zwölf Monate ab Lieferung.
§ 7 Haftung|Wir haften unbeschränkt bei Vorsatz und grober Fahrlässigkeit. Bei leichter Fahrlässigkeit haften wir nur bei Verletzung wesentlicher Vertragspflichten und begrenzt auf den vorhersehbaren, vertragstypischen Schaden.
§ 8 Gerichtsstand und anwendbares Recht|Erfüllungsort und Gerichtsstand ist der Sitz des Lieferanten. Es gilt das Recht der Bundesrepublik Deutschland unter Ausschluss des UN-Kaufrechts. Sollte eine Bestimmung unwirksam sein, bleibt die Wirksamkeit der übrigen Bestimmungen unberührt.
EOF
}

render_ls001() {
  opening "Lieferschein:" "$number" "Lieferdatum:" "$date" \
    "Kundennummer:" "10442" "Ihre Bestellung:" "B-2024-0187" \
    "Versandart:" "Spedition" "Packstücke:" "3"
  paragraph "Wir liefern Ihnen gemäß Ihrer Bestellung B-2024-0187 vom 26.02.2024:"
  y=$((y + 10))
  tableHead unpriced
  tableRows unpriced < <(mueller_rows | sed -n '1,20p')
  style sans 9 gray30
  at $LEFT $((y + 10)) "Fortsetzung auf Seite 2"
  footer 1
  render 1

  continuationHead 2
  y=110
  tableHead unpriced
  tableRows unpriced < <(mueller_rows | tail -n +21 | grep -v '^MG-VS')
  y=$((y + 20))
  paragraph "Bitte prüfen Sie die Ware sofort nach Erhalt auf Vollständigkeit und Transportschäden." \
    "Beanstandungen können nur innerhalb von acht Tagen berücksichtigt werden."
  receivedBy "Ware vollständig und unbeschädigt erhalten:"
  footer 2
  render 2
}

render_gs001() {
  local invoice=RE001 invoiceDate
  invoiceDate=$(attr $invoice BELEGDATUM)
  opening "Gutschriftsnummer:" "$number" "Datum:" "$date" \
    "Kundennummer:" "10442" "zu Rechnung:" "$invoice" "Ihre Reklamation:" "R-0312"
  paragraph "Sehr geehrte Damen und Herren," \
    "für die Rücksendung beschädigter Ware aus unserer Rechnung $invoice vom $invoiceDate" \
    "(Ihre Reklamation R-0312 vom 12.03.2024) schreiben wir Ihnen gut:"
  y=$((y + 10))
  tableHead priced
  tableRows priced <<'EOF'
MG-KL-6205|Rillenkugellager 6205-2RS, 25x52x15 (Dichtung defekt)|4|Stk|790
MG-ZR-2015|Zahnriemen HTD 1200-8M-20 (falsche Breite)|1|Stk|3890
MG-VS-0002|Anteilige Versandkosten|1|Pausch.|650
EOF
  y=$((y + 10))
  totals 19 "Gutschriftsbetrag"
  paragraph "Den Betrag verrechnen wir mit Ihrer nächsten Zahlung." \
    "Bitte buchen Sie die Gutschrift gegen die Rechnung $invoice." "" \
    "Wir bedauern die Unannehmlichkeiten." "" "Mit freundlichen Grüßen" "$supplierName"
  footer 1
  render 1
}

schaefer_rows() {
  cat <<'EOF'
SS-EP-1200|Europalette EPAL 1200x800 mm, neu|40|Stk|1890
SS-GB-1208|Gitterbox-Palette 1240x835x970 mm, gebraucht|6|Stk|11900
SS-KA-0604|Faltkarton 2-wellig 600x400x400 mm|250|Stk|142
SS-KA-0403|Faltkarton 1-wellig 400x300x300 mm|400|Stk|78
SS-SF-0023|Stretchfolie 23 µ, 500 mm x 1500 m, Rolle|18|Rolle|1840
SS-KB-0050|Klebeband PP braun, 50 mm x 66 m|72|Rolle|165
SS-PB-0013|PP-Umreifungsband 13 mm, 2000 m|4|Rolle|3290
SS-KE-0001|Kantenschutzwinkel 50x50x1200 mm|200|Stk|39
EOF
}

render_re002() {
  local delivery=LS002 deliveryDate
  deliveryDate=$(attr $delivery BELEGDATUM)
  opening "Rechnungsnummer:" "$number" "Rechnungsdatum:" "$date" \
    "Kundennummer:" "K-5530" "Ihre Bestellung:" "B-2024-0201" \
    "Lieferschein:" "$delivery" "Lieferdatum:" "$deliveryDate"
  paragraph "Sehr geehrte Damen und Herren," \
    "wir bedanken uns für Ihren Auftrag und berechnen Ihnen die folgende Lieferung:"
  y=$((y + 10))
  tableHead priced
  tableRows priced < <(schaefer_rows)
  tableRows priced <<'EOF'
SS-PF-0001|Palettenpfand Europaletten (Rückgabe möglich)|40|Stk|500
SS-FR-0001|Fracht frei Haus, Lkw mit Hebebühne|1|Pausch.|8500
EOF
  y=$((y + 10))
  totals 19 "Rechnungsbetrag"
  paragraph "Zahlbar innerhalb von 30 Tagen netto bis zum $(days "$date" 30)." \
    "Das Palettenpfand erstatten wir bei Rückgabe tauschfähiger Europaletten." "" \
    "Mit freundlichen Grüßen" "$supplierName"
  footer 1
  render 1
}

render_ls002() {
  opening "Lieferschein:" "$number" "Lieferdatum:" "$date" \
    "Kundennummer:" "K-5530" "Ihre Bestellung:" "B-2024-0201" \
    "Fahrer:" "T. Becker" "Kennzeichen:" "KS-SS 412"
  paragraph "Wir liefern Ihnen frei Haus, Anlieferung Tor 3:"
  y=$((y + 10))
  tableHead unpriced
  tableRows unpriced < <(schaefer_rows)
  y=$((y + 30))
  paragraph "Leerpaletten getauscht: 40 Stück" "Bitte Mängel auf dem Lieferschein vermerken."
  receivedBy "Ware erhalten:"
  stamp 450 600 -8 "EINGEGANGEN" "$(stampDate "$date")"
  footer 1
  render 1
}

weiss_rows() {
  cat <<'EOF'
WB-KP-A4080|Kopierpapier A4, 80 g/m², weiß, 500 Blatt|60|Pack|429
WB-KP-A3080|Kopierpapier A3, 80 g/m², weiß, 500 Blatt|5|Pack|989
WB-OR-0080|Ordner A4, 80 mm Rücken, blau|40|Stk|319
WB-OR-0050|Ordner A4, 50 mm Rücken, blau|30|Stk|299
WB-RG-0010|Register A4, 1-10, PP, farbig|20|Stk|245
WB-RG-0031|Register A4, 1-31, PP, farbig|10|Stk|385
WB-SH-0100|Sichthüllen A4, PP, genarbt, VE 100|8|VE|649
WB-KU-C4|Versandtaschen C4, haftklebend, VE 250|4|VE|2890
WB-KU-DL|Briefumschläge DL mit Fenster, VE 1000|3|VE|2190
WB-KS-0001|Kugelschreiber, blau, Druckmechanik|100|Stk|69
WB-TM-0004|Textmarker, 4 Farben, Etui|20|Etui|359
WB-BS-0005|Bleistift HB, VE 12|5|VE|299
WB-RA-0001|Radiergummi, kunststoff, weiß|20|Stk|49
WB-HK-0024|Heftklammern 24/6, VE 1000|20|VE|89
WB-HG-0030|Heftgerät, 30 Blatt, schwarz|6|Stk|1290
WB-LO-0030|Locher, 30 Blatt, mit Anschlag|4|Stk|1190
WB-KL-1950|Klebeband transparent, 19 mm x 33 m|24|Rolle|119
WB-PN-7676|Haftnotizen 76x76 mm, gelb, 12 Blöcke|10|Pack|749
WB-CL-0032|Büroklammern 32 mm, VE 100|20|VE|59
WB-SC-0021|Schere, 21 cm, Softgriff|6|Stk|549
WB-TS-0004|Tischkalender 2024, 4 Wochen|12|Stk|799
WB-LA-0001|Laminierfolien A4, 125 mic, VE 100|2|VE|1590
WB-BR-0001|Briefablage A4, stapelbar, schwarz|12|Stk|399
WB-SB-0001|Stehsammler A4, Karton, Rücken 10 cm|25|Stk|239
WB-ET-3818|Adressetiketten 38,1x21,2 mm, 65 je Blatt, VE 100|4|VE|1690
WB-BA-0006|Batterien Alkaline AA, VE 24|4|VE|1190
WB-BA-0007|Batterien Alkaline AAA, VE 24|2|VE|1190
WB-TI-0001|Whiteboard-Marker, 4 Farben, Etui|10|Etui|699
WB-TI-0002|Whiteboard-Reiniger, Sprühflasche 250 ml|4|Stk|489
WB-VS-0001|Versandkosten, frei ab 150 € netto|1|Pausch.|0
EOF
}

render_re003() {
  opening "Rechnungsnummer:" "$number" "Rechnungsdatum:" "$date" \
    "Kundennummer:" "D-20417" "Ihre Bestellung:" "B-2024-0233" \
    "Besteller:" "Frau Krämer" "Lieferdatum:" "19.03.2024"
  paragraph "Sehr geehrte Frau Krämer," \
    "vielen Dank für Ihre Bestellung. Wir berechnen Ihnen den Büromaterial-Nachschub für das 2. Quartal:"
  y=$((y + 10))
  tableHead priced
  tableRows priced < <(weiss_rows | sed -n '1,26p')
  carry "Übertrag"
  stamp 500 250 6 "GEBUCHT" "$(days "$date" 1)  KST $costCentre"
  footer 1
  render 1

  continuationHead 2
  y=110
  tableHead priced
  carry "Übertrag"
  tableRows priced < <(weiss_rows | tail -n +27)
  totals 19 "Rechnungsbetrag"
  paragraph "Zahlbar innerhalb von 10 Tagen mit 3 % Skonto oder 30 Tagen netto." \
    "Lieferung frei Haus ab 150 € Warenwert." "" "Mit freundlichen Grüßen" "$supplierName"
  footer 2
  render 2
}

render_re005() {
  opening "Rechnungsnummer:" "$number" "Rechnungsdatum:" "$date" \
    "Kundennummer:" "D-20417" "Ihre Bestellung:" "telefonisch" \
    "Besteller:" "Herr Öztürk" "Lieferdatum:" "27.03.2024"
  paragraph "Sehr geehrter Herr Öztürk," "wie telefonisch besprochen liefern und berechnen wir Ihnen:"
  y=$((y + 10))
  tableHead priced
  tableRows priced <<'EOF'
WB-TO-410X|Toner schwarz, kompatibel, 9.000 Seiten|4|Stk|7490
WB-TO-410C|Toner cyan, kompatibel, 5.000 Seiten|2|Stk|8290
WB-TO-410M|Toner magenta, kompatibel, 5.000 Seiten|2|Stk|8290
WB-TO-410Y|Toner gelb, kompatibel, 5.000 Seiten|2|Stk|8290
WB-TR-0001|Rücknahme Leerkartuschen (kostenlos)|10|Stk|0
WB-EX-0001|Expresszuschlag Lieferung am Folgetag|1|Pausch.|1500
EOF
  y=$((y + 10))
  totals 19 "Rechnungsbetrag"
  paragraph "Zahlbar innerhalb von 10 Tagen mit 3 % Skonto oder 30 Tagen netto." "" \
    "Mit freundlichen Grüßen" "$supplierName"
  footer 1
  render 1
}

# Electrical installation material comes in series; the rows are built from them.
koehler_rows() {
  local size price
  while IFS=: read -r size price; do
    echo "EK-NYM-${size//[x,]/}|Mantelleitung NYM-J ${size} mm², Ring 50 m|4|Ring|$price"
  done <<<$'3x1,5:4290\n3x2,5:6590\n5x1,5:7190\n5x2,5:10990\n5x4:17490\n5x6:24990'
  while IFS=: read -r size price; do
    echo "EK-NYY-${size//x/}|Erdkabel NYY-J ${size} mm², je m|60|m|$price"
  done <<<$'5x10:1390\n5x16:2090\n4x25:2650'
  local colour n=0
  for colour in schwarz blau grün-gelb braun grau; do
    n=$((n + 1))
    echo "EK-H07-2$n|Aderleitung H07V-K 1x2,5 mm², ${colour}, 100 m|2|Ring|3290"
  done
  while IFS=: read -r size price; do
    echo "EK-AE-${size/,/}|Aderendhülsen isoliert ${size} mm², VE 500|2|VE|$price"
  done <<<$'1,5:690\n2,5:790\n4:1190\n6:1490'
  for size in 16 20 25 32; do
    echo "EK-KV-$size|Kabelverschraubung M$size mit Gegenmutter, IP68|50|Stk|$((60 + size * 4))"
  done
  for size in 16 20 25 32; do
    echo "EK-IR-$size|Installationsrohr flexibel M$size, grau, 25 m|6|Rolle|$((1200 + size * 40))"
  done
  local part
  n=0
  while IFS=: read -r part price; do
    n=$((n + 1))
    echo "EK-SP-10$n|Schalterprogramm reinweiß: ${part}|24|Stk|$price"
  done <<'EOF'
Steckdose mit Erdungskontakt:389
Steckdose mit Klappdeckel, IP44:712
Aus-/Wechselschalter:429
Serienschalter:598
Kreuzschalter:649
Tastschalter mit Kontrolllicht:1090
Rahmen 1-fach:139
Rahmen 2-fach:259
Rahmen 3-fach:389
EOF
  for size in B10 B16 B20 C16 C32; do
    echo "EK-LS-$size|Leitungsschutzschalter 1-polig, $size, 6 kA|12|Stk|$((420 + ${size:1} * 9))"
  done
  cat <<'EOF'
EK-FI-4025|FI-Schutzschalter 4-polig, 40 A, 30 mA, Typ A|4|Stk|3890
EK-FI-4063|FI-Schutzschalter 4-polig, 63 A, 30 mA, Typ B|1|Stk|28900
EK-UV-0472|Unterverteiler Aufputz, 4-reihig, 72 TE|1|Stk|21400
EK-KL-2204|Verbindungsklemme 2-/4-Leiter, VE 100|10|VE|1690
EK-KL-2205|Verbindungsklemme 5-Leiter, VE 100|6|VE|2190
EK-DO-0060|Unterputzdose 60 mm, tief, VE 25|8|VE|995
EK-AD-0080|Abzweigdose Aufputz IP65, 80x80 mm|20|Stk|249
EK-LE-0136|LED-Hallenleuchte 150 W, 4000 K, IP65|14|Stk|11890
EK-LE-0224|LED-Feuchtraumleuchte 1500 mm, 40 W|22|Stk|4150
EK-NL-0001|Sicherheitsleuchte Rettungsweg, 3 h, Piktogramm|6|Stk|8990
EK-BM-0360|Präsenzmelder Decke 360°, KNX|8|Stk|9450
EK-KA-0060|Kabelrinne Stahl verzinkt 60x100 mm, 3 m|30|Stk|2470
EK-KA-0061|Deckel für Kabelrinne 100 mm, 3 m|30|Stk|1390
EK-KA-0062|Abhänger für Kabelrinne, 500 mm|60|Stk|420
EK-KB-0001|Kabelbinder 4,8x300 mm, schwarz, VE 100|10|VE|590
EK-MO-0001|Montage Elektroinstallation, Elektroniker|64|Std|6450
EK-MO-0002|Montage Elektroinstallation, Helfer|48|Std|4850
EK-MO-0003|Hubarbeitsbühne 12 m, Tagesmiete|4|Tag|18500
EK-PR-0001|Prüfung DGUV V3 mit Messprotokoll je Stromkreis|36|Stk|950
EK-EN-0001|Entsorgung Altleuchten und Verpackung|1|Pausch.|14500
EK-AF-0001|Anfahrt Nürnberg–Bremen, Pauschale je Tag|6|Tag|9800
EOF
}

render_re004() {
  opening "Rechnungsnummer:" "$number" "Rechnungsdatum:" "$date" \
    "Kundennummer:" "30127" "Auftrag:" "A-24-0077" \
    "Bauvorhaben:" "Halle 3, Beleuchtung" "Leistungszeitraum:" "11.–22.03.2024"
  paragraph "Sehr geehrte Damen und Herren," \
    "für die Erneuerung der Beleuchtung und Elektroinstallation in Halle 3 (Angebot AN-24-0312)" \
    "berechnen wir Ihnen nach Aufmaß die folgenden Lieferungen und Leistungen:"
  y=$((y + 10))
  tableHead priced
  tableRows priced < <(koehler_rows | sed -n '1,28p')
  turnPage 1
  tableRows priced < <(koehler_rows | sed -n '29,58p')
  turnPage 2
  tableRows priced < <(koehler_rows | tail -n +59)
  totals 19 "Rechnungsbetrag"
  paragraph "Zahlbar innerhalb von 21 Tagen ohne Abzug bis zum $(days "$date" 21)." \
    "Das Aufmaß und die Messprotokolle der DGUV-V3-Prüfung liegen Ihnen vor." \
    "Die Abnahme erfolgte am 22.03.2024 durch Herrn Brückner." "" \
    "Es gelten unsere Allgemeinen Geschäftsbedingungen (Seite 4)." "" \
    "Mit freundlichen Grüßen" "$supplierName"
  footer 3
  render 3

  continuationHead 4
  y=120
  terms
  footer 4
  render 4
}

# ---------------------------------------------------------------------------
# Till receipts: a narrow strip in a monospaced font.

slipLine() { at 14 "$y" "$1"; y=$((y + 17)); }
# slipItem TEXT AMOUNT_TEXT
slipItem() { at 14 "$y" "$1"; right 346 "$y" "$2"; y=$((y + 17)); }
slipRule() { at 14 "$y" "----------------------------------------"; y=$((y + 17)); }
# slipHead LINE...: the shop's name, then its address lines, centred
slipHead() {
  y=40
  style monobold 15
  centre 180 "$y" "$supplierName"
  y=$((y + 20))
  style mono 11
  local line
  for line in "$@"; do
    centre 180 "$y" "$line"
    y=$((y + 16))
  done
  y=$((y + 12))
}

render_kb001() {
  slipHead "Marktplatz 2 · 28195 Bremen" "Tel. 0421 32 77 14" "St.-Nr. 60/145/07731"
  slipItem "Bon 2261   Kasse 1   Bed. Anke" ""
  slipItem "$date                 07:42" ""
  slipRule
  local -a items=(
    "12 Brötchen Kaiser x 0,55:660" "6 Laugenbrezel x 1,10:660"
    "4 Franzbrötchen x 2,20:880" "2 Mehrkornbrot 750 g x 4,60:920"
    "1 Butterkuchen Blech 1/2:1450" "8 Berliner x 1,60:1280"
    "1 Kaffee Pumpkanne 2,5 l:1290"
  )
  local item total=0
  for item in "${items[@]}"; do
    slipItem "${item%:*}" "$(amount "${item##*:}" ) A"
    total=$((total + ${item##*:}))
  done
  slipRule
  style monobold 13
  slipItem "SUMME EUR" "$(amount $total)"
  style mono 11
  slipItem "Bar" "$(amount 10000)"
  slipItem "Rückgeld" "$(amount $((10000 - total)))"
  y=$((y + 8))
  local net=$(((total * 100 + 53) / 107))
  slipItem "MwSt      Netto   Steuer   Brutto" ""
  slipItem "A 7 %  $(amount $net )    $(amount $((total - net)))" "$(amount $total)"
  y=$((y + 10))
  slipLine "TSE-Transaktion: 48213"
  slipLine "TSE-Start: $(isoDate "$date")T07:41:12"
  slipLine "TSE-Ende:  $(isoDate "$date")T07:42:55"
  slipLine "TSE-Seriennr.: 4f2a9c61d0e3b887"
  slipLine "Signaturzähler: 96410"
  y=$((y + 14))
  centre 180 "$y" "Bewirtung Besprechung Einkauf"
  y=$((y + 28))
  centre 180 "$y" "Vielen Dank für Ihren Einkauf!"
  renderSlip 630
}

render_kb002() {
  slipHead "Überseering 40 · 22297 Hamburg" "USt-IdNr. DE 318 442 016"
  slipItem "Beleg 0815-33   Kasse 2" ""
  slipItem "$date                 16:18" ""
  slipRule
  slipLine "Säule 4  Super E10"
  local litres=4218 perLitre=1859
  local fuel=$(((litres * perLitre + 500) / 1000))
  slipItem "  42,18 l x 1,859 EUR/l" "$(amount $fuel ) A"
  slipItem "Scheibenreiniger 3 l" "8,99 A"
  slipItem "Wischblatt 55 cm" "12,49 A"
  local total=$((fuel + 899 + 1249))
  slipRule
  style monobold 13
  slipItem "SUMME EUR" "$(amount $total)"
  style mono 11
  slipItem "Girocard" "$(amount $total)"
  y=$((y + 8))
  local net=$(((total * 100 + 59) / 119))
  slipItem "MwSt      Netto   Steuer   Brutto" ""
  slipItem "A 19 % $(amount $net )   $(amount $((total - net)))" "$(amount $total)"
  y=$((y + 10))
  slipLine "Kfz-Kennzeichen: HB-TD 204"
  slipLine "Kilometerstand:  48 312"
  slipLine "Terminal 61022874  TA-Nr. 004417"
  slipLine "Kartenzahlung girocard  ****2291"
  slipLine "Zahlung erfolgt"
  y=$((y + 8))
  slipLine "TSE-Transaktion: 773190"
  slipLine "TSE-Signatur: MEUCIQD4k1...Xw=="
  y=$((y + 14))
  centre 180 "$y" "Gute Fahrt!"
  renderSlip 540
}

# Every receipt of documents.json, each by the function named for its number.
mapfile -t numbers < <(jq -r '.[].attributes.ERP_BELEGNR' "$documents")
((${#numbers[@]} > 0)) || fail "no receipts in $documents"
for number in "${numbers[@]}"; do
  declare -F "render_${number,,}" >/dev/null || fail "$number: no render_${number,,} here"
  receipt "$number"
  "render_${number,,}"
  echo "rendered ${number,,}"
done
