// The dialog that turns two-factor sign-in on, in three steps: the current password, the QR code
// with the code the authenticator shows, and the recovery codes.
//
// Contract: `new TotpEnrolmentDialog(backend, devolverFoco)`; `abrir()` shows step 1 with the
// focus in the password field; closing puts the focus back on `devolverFoco` when it is still in
// the page. Every opening needs a new dialog. Once the recovery codes show, the dialog closes only
// after the "saved them" box is ticked.
import { h, hs, novoId, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { botaoOcupado, caixaAlerta, campoSenha, copiarTexto, erroCampo } from '../kit/formularios.js';
import { ModalDialog } from '../kit/modal.js';
import { Toast } from '../kit/toast.js';
import { t } from '../textos.js';
import { normalizarErro, textoErro } from './comum.js';

// The QR code of `texto` as an inline SVG: the smallest version that fits, level M, a quiet zone
// of four modules, one path for every dark module.
export function svgQr(qrcode, texto) {
  const qr = qrcode(0, 'M');
  // The library writes one byte per character: the text goes in as its UTF-8 bytes.
  qr.addData(String.fromCharCode(...new TextEncoder().encode(texto)));
  qr.make();
  const n = qr.getModuleCount();
  let d = '';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c + 4} ${r + 4}h1v1h-1z`;
  }
  const lado = n + 8;
  return hs('svg', {
    class: 'conta-qr', viewBox: `0 0 ${lado} ${lado}`, role: 'img', 'aria-label': t('conta.totp.qr'),
    'shape-rendering': 'crispEdges',
  },
  hs('rect', { class: 'conta-qr-fundo', x: '0', y: '0', width: String(lado), height: String(lado) }),
  hs('path', { class: 'conta-qr-modulos', d }));
}

// The secret in groups of four.
export function agruparSegredo(segredo) {
  return (String(segredo ?? '').replace(/\s/g, '').match(/.{1,4}/g) ?? []).join(' ');
}

function campoCodigo() {
  const id = novoId('codigo');
  const idAjuda = novoId('ajuda');
  const entrada = h('input', {
    id, class: 'entrada', type: 'text', inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: '6',
    placeholder: '000000', spellcheck: 'false', 'aria-describedby': idAjuda,
  });
  const ajuda = h('p', { class: 'campo-ajuda', id: idAjuda }, t('conta.2fa.codigoAjuda'));
  entrada.addEventListener('input', () => {
    entrada.value = entrada.value.replace(/\D/g, '').slice(0, 6);
    erroCampo(entrada, ajuda, null, t('conta.2fa.codigoAjuda'));
  });
  return { campo: h('div', { class: 'campo' }, h('label', { class: 'campo-label', for: id }, t('conta.2fa.codigo')), entrada, ajuda), entrada, ajuda };
}

export class TotpEnrolmentDialog {
  constructor(backend, devolverFoco) {
    this.backend = backend;
    this.devolverFoco = devolverFoco;
    this.passo = 0;
    this.guardou = false;
    this.ocupado = false;
    this.modal = new ModalDialog({
      icone: 'escudo', classe: 'modal-totp', fecharRotulo: t('conta.totp.fechar'), aoEsc: () => this.aoEsc(),
    });
    this.senha = campoSenha(t('conta.senha.atual'), 'current-password');
    this.codigo = campoCodigo();
  }

  abrir() {
    this.mostrarPasso0();
    this.modal.abrir(this.senha.entrada);
  }

  fechar() {
    this.modal.anterior = null;
    this.modal.fechar();
    if (this.devolverFoco?.isConnected) this.devolverFoco.focus();
  }

  aoEsc() {
    if (this.ocupado) return;
    if (this.passo === 2 && !this.guardou) {
      this.caixa?.focus();
      return;
    }
    this.fechar();
  }

  cabecalho(passo) {
    this.passo = passo;
    this.modal.definirEyebrow(t(`conta.totp.eyebrow${passo}`));
    this.modal.tituloEl.textContent = t(`conta.totp.titulo${passo}`);
    if (this.modal.fecharBotao) this.modal.fecharBotao.hidden = passo === 2;
  }

  rodape(...botoes) {
    substituir(this.modal.rodape, ...botoes);
  }

  botaoCancelar() {
    return h('button', { type: 'button', class: 'btn btn-secondary', onclick: () => this.aoEsc() }, t('conta.totp.cancelar'));
  }

  mostrarPasso0() {
    this.cabecalho(0);
    this.alerta0 = h('div', { class: 'conta-totp-avisos' });
    this.senha.entrada.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        this.continuar();
      }
    });
    erroCampo(this.senha.entrada, this.senha.ajuda, null, t('conta.totp.senhaAjuda'));
    substituir(this.modal.corpo, h('p', {}, t('conta.totp.senhaTexto')), this.senha.campo, this.alerta0);
    this.botaoContinuar = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.continuar() }, t('conta.totp.continuar'));
    this.rodape(this.botaoCancelar(), this.botaoContinuar);
  }

  async continuar() {
    if (this.ocupado) return;
    const e = this.senha.entrada;
    substituir(this.alerta0);
    if (!e.value) {
      erroCampo(e, this.senha.ajuda, t('conta.senha.atualVazia'));
      e.focus();
      return;
    }
    this.ocupado = true;
    const restaurar = botaoOcupado(this.botaoContinuar, t('conta.minha.2faPreparando'));
    let dados;
    let modulo;
    try {
      [dados, modulo] = await Promise.all([this.backend.iniciarDoisFatores(e.value), import('qrcode-generator')]);
    } catch (falha) {
      this.ocupado = false;
      restaurar();
      const erro = normalizarErro(falha);
      if (erro.codigo === 'senha_incorreta' || erro.codigo === 'invalid_credentials') {
        erroCampo(e, this.senha.ajuda, t('conta.senha.atualErrada'));
        e.focus();
        e.select();
      } else {
        const texto = erro.codigo === 'two_factor_already_enabled' ? t('conta.totp.erro.two_factor_already_enabled') : textoErro(erro);
        substituir(this.alerta0, caixaAlerta('danger', 'alerta', null, texto));
      }
      return;
    }
    this.ocupado = false;
    e.value = '';
    if (!this.modal.aberto) return;
    this.mostrarPasso1(dados, modulo.default ?? modulo.qrcode);
  }

  mostrarPasso1(dados, qrcode) {
    this.cabecalho(1);
    const segredo = String(dados?.segredo ?? '');
    const copiar = h('button', { type: 'button', class: 'btn btn-secondary btn-sm', onclick: async () => {
      if (await copiarTexto(segredo.replace(/\s/g, ''))) Toast('success', t('conta.totp.chaveCopiada'));
      else Toast('error', t('conta.copiaFalhou'));
    } }, icone('copiar'), t('conta.totp.copiarChave'));
    this.codigo.entrada.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        this.ativar();
      }
    });
    substituir(this.modal.corpo, h('div', { class: 'conta-totp-colunas' },
      h('div', { class: 'conta-totp-qr' },
        svgQr(qrcode, String(dados?.otpauthUri ?? '')),
        h('p', { class: 'conta-totp-chave-rotulo' }, t('conta.totp.chave')),
        h('code', { class: 'conta-totp-chave' }, agruparSegredo(segredo)),
        copiar),
      h('div', { class: 'conta-totp-passos' },
        h('ol', { class: 'conta-totp-lista' },
          h('li', {}, t('conta.totp.passo1')), h('li', {}, t('conta.totp.passo2')), h('li', {}, t('conta.totp.passo3'))),
        this.codigo.campo)));
    this.botaoAtivar = h('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.ativar() }, t('conta.totp.confirmar'));
    this.rodape(this.botaoCancelar(), this.botaoAtivar);
    this.codigo.entrada.focus();
  }

  async ativar() {
    if (this.ocupado) return;
    const e = this.codigo.entrada;
    const codigo = e.value.trim();
    if (!/^\d{6}$/.test(codigo)) {
      erroCampo(e, this.codigo.ajuda, t('conta.2fa.codigoInvalido'));
      e.focus();
      return;
    }
    this.ocupado = true;
    const restaurar = botaoOcupado(this.botaoAtivar, t('conta.2fa.verificando'));
    let resposta;
    try {
      resposta = await this.backend.confirmarDoisFatores(codigo);
    } catch (falha) {
      this.ocupado = false;
      restaurar();
      const erro = normalizarErro(falha);
      const proprio = {
        invalid_code: 'conta.erro.invalid_code',
        two_factor_not_pending: 'conta.totp.erro.two_factor_not_pending',
        two_factor_already_enabled: 'conta.totp.erro.two_factor_already_enabled',
      }[erro.codigo];
      erroCampo(e, this.codigo.ajuda, proprio ? t(proprio) : textoErro(erro));
      e.focus();
      e.select();
      return;
    }
    this.ocupado = false;
    if (!this.modal.aberto) return;
    this.mostrarPasso2(Array.isArray(resposta?.codigos) ? resposta.codigos.map(String) : []);
  }

  mostrarPasso2(codigos) {
    this.cabecalho(2);
    const idLista = novoId('codigos');
    const copiar = h('button', { type: 'button', class: 'btn btn-secondary', onclick: async () => {
      if (await copiarTexto(codigos.join('\r\n'))) Toast('success', t('conta.totp.codigosCopiados'));
      else Toast('error', t('conta.copiaFalhou'));
    } }, icone('copiar'), t('conta.totp.copiarCodigos'));
    this.caixa = h('input', { type: 'checkbox', id: novoId('guardei') });
    const concluir = h('button', { type: 'button', class: 'btn btn-primary', disabled: true, onclick: () => {
      if (!this.guardou) return;
      this.fechar();
      Toast('success', t('conta.totp.ativada'), t('conta.totp.ativadaTexto'));
    } }, t('conta.totp.concluir'));
    this.caixa.addEventListener('change', () => {
      this.guardou = this.caixa.checked;
      concluir.disabled = !this.guardou;
    });
    substituir(this.modal.corpo,
      caixaAlerta('warn', 'atencao', t('conta.totp.avisoTitulo'), t('conta.totp.avisoTexto')),
      h('p', { class: 'visualmente-oculto', id: idLista }, t('conta.totp.codigos')),
      h('ul', { class: 'conta-totp-codigos', 'aria-labelledby': idLista }, codigos.map((c) => h('li', {}, h('code', {}, c)))),
      copiar,
      h('label', { class: 'check', for: this.caixa.id }, this.caixa, h('span', {}, t('conta.totp.guardei'))));
    this.rodape(concluir);
    copiar.focus();
  }
}
